/*
 * A separate top-level window around a read-only, unwrapped text box that collects console lines.
 * The OK button hides the window rather than closing it, so the text box keeps every line added
 * and ShowInFront can bring it back. The relay's figures are shown in the window title.
 */
#include "ConsoleWindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace orv::server {

QFont InterfaceFont()
{
    // Starts from the application font, so its size and style are kept and only the family
    // changes.
    QFont font = QApplication::font();
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    return font;
}

ConsoleWindow::ConsoleWindow(QWidget* parent) : QWidget(parent, Qt::Window), memo_(new QPlainTextEdit(this))
{
    setWindowTitle(QStringLiteral("Console"));
    setFont(InterfaceFont());
    setGeometry(322, 235, 432, 315);

    memo_->setReadOnly(true);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    connect(ok, &QPushButton::clicked, this, &QWidget::hide);

    auto* bar = new QHBoxLayout;
    bar->addStretch();
    bar->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memo_);
    layout->addLayout(bar);
}

void ConsoleWindow::AddLine(const QString& line)
{
    memo_->appendPlainText(line);
    // Moves the cursor and then the scroll bar to the end, so the newest line shows even after the
    // user scrolled up.
    memo_->moveCursor(QTextCursor::End);
    memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
    if (isVisible())
        memo_->setFocus();
}

QStringList ConsoleWindow::lines() const
{
    // Splitting skips empty parts, so blank lines that were added are not returned.
    return memo_->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ConsoleWindow::ShowFigures(const ConsoleFigures& figures)
{
    setWindowTitle(QString::fromStdString(ConsoleTitle(figures)));
}

void ConsoleWindow::ShowInFront()
{
    show();
    raise();
    activateWindow();
    memo_->moveCursor(QTextCursor::End);
    memo_->ensureCursorVisible();
}

} // namespace orv::server
