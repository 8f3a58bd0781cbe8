#include "HeadlessUi.h"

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

} // namespace orv::camera
