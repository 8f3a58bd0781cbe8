// A web directory's list on loopback, for tests and screenshots: answers every
// GET with the body it is given, at once or slowly, and counts the requests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace orv::e2e {

class FakeDirectory : public QObject {
    Q_OBJECT

public:
    FakeDirectory();

    // The CGI address a viewer is given.
    QUrl url() const;

    QByteArray body;       // the list
    int status = 200;      // the HTTP status
    int delayMs = 0;       // before the headers are sent
    int pieceDelayMs = 0;  // between the two halves of the body, when splitAt >= 0
    qsizetype splitAt = -1;

    int requests() const { return static_cast<int>(targets_.size()); }
    QList<QByteArray> targets() const { return targets_; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer server_;
    QList<QByteArray> targets_;
};

} // namespace orv::e2e
