// The splash and about window: the logo, the maker's notice and "OK".
#pragma once

#include <QDialog>

#include "SkinWidgets.h"

namespace orv::viewer {

class TFSplash : public QDialog {
    Q_OBJECT

public:
    // `versionText` is "0.4"; `build` 110.
    TFSplash(const QString& versionText, int build, QWidget* parent = nullptr);

    LinkButton* BOK;
};

} // namespace orv::viewer
