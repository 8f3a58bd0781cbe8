/*
 * Writes hint changes and optional frame log lines to standard output, and message texts to
 * standard error.
 */
#include "HeadlessUi.h"

#include <QDateTime>

#include "AppSupport.h"

namespace orv::camera {

void HeadlessUi::SetHint(const QString& hint)
{
    // Every failed attempt sets the hint again; only changes are news.
    if (hint == hint_)
        return;
    hint_ = hint;
    app::PrintLine(hint.toStdString());
}

void HeadlessUi::ShowMessage(const QString& text)
{
    app::PrintError(text.toStdString());
}

void HeadlessUi::FrameCut(std::int32_t number, const TFrame& frame)
{
    if (!logFrames_)
        return;
    // The t= value is wall-clock milliseconds since the epoch, taken as the line is printed.
    app::PrintLine("Frame " + std::to_string(number) + " cut: " + std::to_string(frame.Data.size()) +
                   " bytes at offset " + std::to_string(frame.Offset) +
                   ", t=" + std::to_string(QDateTime::currentMSecsSinceEpoch()));
}

} // namespace orv::camera
