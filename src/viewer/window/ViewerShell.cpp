/*
 * Runs the viewer: it owns the connection, the session, the main, servers and options windows, and
 * the splash. The session reports through the shell's callback methods, which forward to the main
 * window. Start-up follows a fixed chain. Start builds the windows, restores settings, wires the
 * signals and shows the splash. The splash closing runs StartViewer, which shows the main window,
 * and its first show runs FormShow. Ten milliseconds later the first tick may ask for the game
 * folder, then prepares it and auto-connects. closed_ stops each later step once FormClose has
 * run, and started_ decides whether an incoming link connects at once or waits for the first tick.
 */
#include "ViewerShell.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include "Address.h"
#include "Catalogue.h"
#include "CommandLine.h"
#include "GameFolder.h"
#include "GameIntegration.h"
#include "Placement.h"
#include "Settings.h"
#include "Skin.h"
#include "TFMOptions.h"
#include "TFMain.h"
#include "TFServers.h"
#include "TFSplash.h"
#include "UrlScheme.h"
#include "Version.h"

namespace orv::viewer {
namespace {

constexpr const char* kLeft = "Left";
constexpr const char* kTop = "Top";
constexpr int kFirstTickMs = 10;

// Opens the dialog without blocking, and the dialog deletes itself when it closes. done receives
// the chosen path, or an empty string when the dialog is cancelled or nothing is selected.
void AskForGameExecutable(QWidget* parent, const QString& folder, std::function<void(const QString&)> done)
{
    auto* dialog = new QFileDialog(parent, QStringLiteral("Specify the location of your Tribes.exe"), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDefaultSuffix(QStringLiteral("exe"));
    // The game's file systems ignore letter case; so does the choice.
    dialog->setNameFilter(QStringLiteral("Tribes ([Tt][Rr][Ii][Bb][Ee][Ss].[Ee][Xx][Ee])"));
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QStringList files = dialog->selectedFiles();
        done(result == QDialog::Accepted && !files.isEmpty() ? files.front() : QString());
    });
    dialog->open();
}

} // namespace

ViewerShell::ViewerShell(ShellOptions options, QObject* parent) : QObject(parent), shellOptions_(std::move(options))
{
    // Unless the options supply them, the font list comes from the font database and the file
    // choice from the dialog above.
    if (!shellOptions_.installedFonts)
        shellOptions_.installedFonts = [] { return QFontDatabase::families(); };
    if (!shellOptions_.chooseFile)
        shellOptions_.chooseFile = AskForGameExecutable;

    session_ = std::make_unique<ViewerSession>(
        connection_, *this,
        [this] {
            // Evaluated when the session needs the files, so a game folder chosen later is picked
            // up.
            return ViewerSession::Files{game::GamePath(settings_.gPath, game::kPlaybackFile),
                                        game::GamePath(settings_.gPath, game::kViewerMarkerFile)};
        },
        proto::kBuild);
    connection_.attach(session_.get());
}

ViewerShell::~ViewerShell()
{
    // Detached first, so the connection holds no pointer to the session while the members are
    // destroyed.
    connection_.attach(nullptr);
    // The splash has no parent, so nothing else would delete one still open. The pointer becomes
    // null once the splash deletes itself on close.
    if (splash_)
        delete splash_.data();
}

void ViewerShell::Start()
{
    // The splash closing must not end the program before the main window shows.
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvanta"));

    // The options exist before the main window: restoring the settings checks their delay item.
    options_ = std::make_unique<TFMOptions>();
    main_ = std::make_unique<TFMain>();
    servers_ = std::make_unique<TFServers>();
    RestoreSettings();

    connect(main_.get(), &TFMain::connectClicked, this, [this] {
        // The typed address is handed to the session before each connect.
        session_->addressText = main_->addressText().toStdString();
        ConnectServer();
    });
    connect(main_.get(), &TFMain::serversClicked, this, [this] {
        servers_->show();
        servers_->raise();
    });
    connect(main_.get(), &TFMain::optionsClicked, this, [this] {
        // Drops the menu just below the options button, one pixel clear of it.
        options_->popup(main_->MMOptions->mapToGlobal(QPoint(0, main_->MMOptions->height() + 1)));
    });
    connect(main_.get(), &TFMain::shown, this, &ViewerShell::FormShow);
    connect(main_.get(), &TFMain::closing, this, &ViewerShell::FormClose);
    connect(options_->MMChange, &QAction::triggered, this, [this] { ChooseGameFolder(); });
    connect(options_->MMMakeOrvanta, &QAction::triggered, this, &ViewerShell::MakeGameCopy);
    connect(options_->MM3Sec, &QAction::triggered, this, [this] { SetLatency(3); });
    connect(options_->MM10Sec, &QAction::triggered, this, [this] { SetLatency(10); });
    connect(options_->MMAbout, &QAction::triggered, this, &ViewerShell::ShowAbout);
    connect(options_->MMClose, &QAction::triggered, main_.get(), &QWidget::close);
    connect(servers_.get(), &TFServers::watch, this, &ViewerShell::WatchAddress);
    // A past match's link goes the way a clicked ovt:// link comes in.
    connect(servers_.get(), &TFServers::watchLink, this,
            [this](const QString& link) { HandleArguments({QStringLiteral("/COMMAND=") + link}); });

    // The start-up splash stays about a second; the start goes on when it closes.
    ShowAbout();
    // Only this first splash is connected, so About windows opened later do not restart the
    // viewer.
    connect(splash_, &QDialog::finished, this, &ViewerShell::StartViewer);
    // The splash is the timer's context, so if it has already been closed and deleted the timer
    // never fires. The guarded pointer covers the remaining case.
    QTimer::singleShot(shellOptions_.splashMs, splash_, [splash = splash_] {
        if (splash && splash->isVisible())
            splash->close();
    });
}

void ViewerShell::RestoreSettings()
{
    settings_ = ViewerSettings::Load();
    session_->setPlaybackLimit(settings_.PlaybackLimit);
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(settings::kMainGroup);
    if (store.contains(kLeft) && store.contains(kTop)) {
        // Saved perhaps on a monitor that is gone: brought onto one that is here.
        QList<QRect> screens;
        // The primary screen's area is listed first, followed by every other screen's.
        if (const QScreen* primary = QGuiApplication::primaryScreen())
            screens << primary->availableGeometry();
        for (const QScreen* screen : QGuiApplication::screens())
            if (screen != QGuiApplication::primaryScreen())
                screens << screen->availableGeometry();
        const QRect saved(QPoint(store.value(kLeft).toInt(), store.value(kTop).toInt()), main_->size());
        main_->move(PlaceOnScreens(saved, screens));
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // With no saved position, the window is centred on the primary screen.
        main_->move(screen->availableGeometry().center() - main_->rect().center());
    }
    for (const QString& address : settings_.recentAddresses)
        session_->recentAddresses.push_back(address.toStdString());
    ShowRecent();
    main_->setAddressText(settings_.addressText);
    options_->ShowLatency(settings_.gLatency);
    servers_->setDirectory(QUrl(settings_.Directory));
}

void ViewerShell::StartViewer()
{
    if (closed_)
        return;
    // Picks from the installed font families, falling back to the skin's default family.
    fontFamily_ = skin::ChooseFontFamily(shellOptions_.installedFonts(), skin::DefaultFamily());
    main_->SetFonts(fontFamily_);
    servers_->setFontFamily(fontFamily_);
    const StartRequest request = ParseCommandLine(shellOptions_.parameters);
    if (request.autoConnect) {
        main_->setAddressText(request.address);
        // Consumed by the first tick, which connects once the game folder is ready.
        gAutoConnect = true;
    }
    if (shellOptions_.registerUrlScheme) {
#ifdef Q_OS_WIN
        RegisterUrlSchemeInRegistry(shellOptions_.executable);
#else
        RegisterUrlScheme(shellOptions_.executable, DefaultUrlSchemePaths());
#endif
    }
    main_->setTitle(QStringLiteral("Orvanta [BETA] ") + QString::fromLatin1(kVersionText));
    // Cleared before the window shows. Showing it emits shown, which leads to FormShow.
    main_->SetStatus(QString());
    main_->show();
}

void ViewerShell::FormShow()
{
    // Runs on every show, so the lamp and the reconnect state are refreshed after a restore.
    main_->ShowConnected(connection_.isConnected());
    if (session_->reconnectPending())
        main_->ShowReconnecting();
    if (shownOnce_)
        return;
    shownOnce_ = true;
    // Scheduled through the event loop rather than run inside the show event, and only once.
    QTimer::singleShot(kFirstTickMs, this, &ViewerShell::TOrvantaTimer);
}

void ViewerShell::TOrvantaTimer()
{
    if (settings_.gPath.isEmpty())
        ChooseGameFolder([this] { FinishFirstTick(); });
    else
        FinishFirstTick();
}

void ViewerShell::FinishFirstTick()
{
    // The window may have been closed while the folder dialog was open.
    if (closed_)
        return;
    if (!settings_.gPath.isEmpty()) {
        const FileResult prepared = PrepareGameFolder(settings_.gPath, shellOptions_.appDir,
                                                      [this](const QString& text) { main_->SetStatus(text); });
        if (!prepared.ok) {
            // The rest of the tick is skipped, as a copy that cannot be made leaves the game unusable.
            ShowError(prepared.error);
            // started_ is set and firstTickDone emitted on this path too, so later links still
            // connect directly.
            started_ = true;
            emit firstTickDone();
            return;
        }
    }
    if (gAutoConnect) {
        session_->addressText = main_->addressText().toStdString();
        ConnectServer();
    }
    started_ = true;
    emit firstTickDone();
}

void ViewerShell::ConnectServer()
{
    session_->ConnectServer();
    // Refreshes the box's list from the session after each connect.
    ShowRecent();
}

void ViewerShell::ShowRecent()
{
    QStringList recent;
    for (const auto& address : session_->recentAddresses)
        recent << QString::fromStdString(address);
    main_->setRecentAddresses(recent);
}

void ViewerShell::WatchAddress(const QString& given)
{
    // The box shows a link as a command line's link would be shown.
    const QString address =
        IsLink(given.toStdString()) ? QString::fromStdString(AddressTextFromUrl(given.toStdString())) : given;
    main_->setAddressText(address);
    session_->addressText = address.toStdString();
    if (session_->linked())
        ConnectServer(); // disconnects, or stops the waiting to reconnect
    session_->addressText = address.toStdString();
    ConnectServer();
}

void ViewerShell::HandleArguments(const QStringList& arguments)
{
    if (closed_ || !main_)
        return;
    // A window not yet shown, as during the splash, is left alone.
    if (main_->isVisible()) {
        if (main_->isMinimized())
            main_->showNormal();
        main_->raise();
        main_->activateWindow();
    }
    const StartRequest request = ParseCommandLine(arguments);
    // Arguments without an address only bring the window forward.
    if (!request.autoConnect)
        return;
    if (started_) {
        WatchAddress(request.address);
        return;
    }
    // Still starting: the first tick connects to it.
    main_->setAddressText(request.address);
    // Kept as the start's parameters, so the latest link replaces any earlier one.
    shellOptions_.parameters = arguments;
    gAutoConnect = true;
}

void ViewerShell::ChooseGameFolder(std::function<void()> then)
{
    shellOptions_.chooseFile(main_.get(), settings_.gPath, [this, then = std::move(then)](const QString& file) {
        // Only a file that passes IsGameExecutable is accepted, and its folder becomes gPath. A
        // cancel or a wrong file keeps the old folder.
        if (!file.isEmpty() && IsGameExecutable(file)) {
            settings_.gPath = QFileInfo(file).absolutePath();
            SaveSettings(); // the camera reads the folder from the settings
        }
        if (then)
            then();
    });
}

void ViewerShell::MakeGameCopy()
{
    // Copies the game's executable to the copy's path in the same folder, reporting progress on
    // the status line.
    const FileResult made =
        orv::viewer::MakeGameCopy(game::GamePath(settings_.gPath, game::kGameExe),
                                  game::GamePath(settings_.gPath, game::kGameCopy),
                                  [this](const QString& text) { main_->SetStatus(text); });
    if (!made.ok)
        ShowError(made.error);
}

void ViewerShell::SetLatency(int seconds)
{
    settings_.gLatency = seconds;
    // Ticks the matching menu item, then saves at once.
    options_->ShowLatency(seconds);
    SaveSettings();
}

void ViewerShell::ShowAbout()
{
    // Only one splash exists at a time; asking again raises it.
    if (splash_) {
        splash_->raise();
        return;
    }
    splash_ = new TFSplash(QString::fromLatin1(kVersionText), kVersionBuild);
    splash_->setAttribute(Qt::WA_DeleteOnClose);
    splash_->setFont(main_->font());
    // Blocks the other windows until OK is pressed or the timer closes it.
    splash_->setWindowModality(Qt::ApplicationModal);
    splash_->show();
}

void ViewerShell::SaveSettings()
{
    QStringList recent;
    for (const auto& address : session_->recentAddresses)
        recent << QString::fromStdString(address);
    settings_.recentAddresses = recent;
    settings_.addressText = main_->addressText();
    settings_.Save();
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(settings::kMainGroup);
    store.setValue(kLeft, main_->x());
    // Written under the same keys that RestoreSettings reads.
    store.setValue(kTop, main_->y());
}

void ViewerShell::FormClose()
{
    // Runs once. Settings and layout are saved before the windows are hidden and the session is
    // shut down.
    if (closed_)
        return;
    closed_ = true;
    SaveSettings();
    servers_->SaveLayout();
    servers_->hide();
    options_->hide();
    if (splash_)
        splash_->close();
    session_->Disconnect();
    session_->ClosePlayback();
    emit finished();
}

void ViewerShell::ShowError(const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Orvanta"), text, QMessageBox::Ok, main_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the box modal to the main window without blocking, and the box deletes itself
    // when closed.
    box->open();
}

void ViewerShell::statusChanged(const std::string& text)
{
    // The session's callbacks below convert std::string to QString and forward straight to the
    // main window.
    main_->SetStatus(QString::fromStdString(text));
}

void ViewerShell::connectionShown(bool connected)
{
    main_->ShowConnected(connected);
}

void ViewerShell::reconnectShown()
{
    main_->ShowReconnecting();
}

void ViewerShell::catchUpProgress(const CatchUpProgress& progress)
{
    main_->ShowCatchUp(progress);
}

void ViewerShell::catchUpEnded()
{
    main_->HideCatchUp();
}

void ViewerShell::userCountChanged(const std::string& text)
{
    main_->ShowUserCount(QString::fromStdString(text));
}

void ViewerShell::rateChanged(const FrameRate& rate)
{
    main_->ShowRate(rate);
}

void ViewerShell::updateRequired()
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Orvanta"), QString::fromLatin1(kUpdateMessage),
                                QMessageBox::Ok, main_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Shown without blocking, so the session goes on while the box is open.
    box->open();
}

void ViewerShell::startGame()
{
    // Starts the game from the saved folder with the chosen delay in seconds.
    LaunchGame(settings_.gPath, shellOptions_.appDir, settings_.gLatency);
}

} // namespace orv::viewer
