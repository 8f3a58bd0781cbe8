/*
 * Wraps a ServerApp for a Qt front, turning each event raised on the relay's loop into a signal
 * emitted on Qt's thread. Console lines gather in a locked inbox that one queued deliver()
 * empties, while message texts and figures each cross as their own queued call.
 */
#include "ServerFront.h"

#include <QMetaObject>

#include "ConsoleText.h"

namespace orv::server {

ServerFront::ServerFront(std::string iniPath, QObject* parent) : QObject(parent)
{
    ServerApp::Events events;
    // Runs line() straight on the loop; only the inbox's wake-up is queued.
    events.lineAdded = [this](const std::string& stamp, const std::string& text) { line(stamp, text); };
    events.messageText = [this](const std::string& text) {
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(text)] { emit messageText(text); }, Qt::QueuedConnection);
    };
    events.finished = [this] {
        // After the lines said before it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Empties the inbox first, so lines said before the end reach the console before
                // finished.
                deliver();
                emit finished();
            },
            Qt::QueuedConnection);
    };
    events.figures = [this](const RelayHost::Figures& f) {
        QMetaObject::invokeMethod(
            this, [this, f] { emit figures(f); }, Qt::QueuedConnection);
    };
    app_ = std::make_unique<ServerApp>(std::move(iniPath), std::move(events));
}

// The relay's loop ends with the program object, before this object goes:
// nothing posts to it afterwards.
ServerFront::~ServerFront()
{
    app_.reset();
}

void ServerFront::askFigures()
{
    if (RelayHost* relay = app_->relay())
        relay->askFigures();
}

void ServerFront::line(const std::string& stamp, const std::string& text)
{
    QString shown = QString::fromStdString(ConsoleLine(stamp, DecodeText(text)));
    std::lock_guard guard(inbox_->lock);
    inbox_->lines.push_back(std::move(shown));
    // Only the first line since the last delivery queues deliver(): three lines in one pass cost
    // one wake-up and three signals.
    if (inbox_->posted)
        return;
    inbox_->posted = true;
    QMetaObject::invokeMethod(this, &ServerFront::deliver, Qt::QueuedConnection);
}

void ServerFront::deliver()
{
    std::vector<QString> lines;
    {
        std::lock_guard guard(inbox_->lock);
        lines.swap(inbox_->lines);
        // Cleared under the lock together with the swap, so a line arriving just after queues a
        // fresh delivery instead of waiting unseen.
        inbox_->posted = false;
    }
    for (const QString& l : lines)
        emit lineAdded(l);
}

} // namespace orv::server
