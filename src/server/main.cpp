// OrvantaS: the relay server. Wiring only; the program lives in its libraries.
// Headless it runs on the relay's loop alone; on a desktop it hands over to
// its tray front, OrvantaS-tray, when that is installed.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#else
#include <unistd.h>
#endif

#include "ConsoleText.h"
#include "ProgramSupport.h"
#include "ServerApp.h"
#include "ServerOptions.h"
#include "UpstreamFeed.h"

namespace {

using orv::server::kProgram;

#ifndef _WIN32
// Replaces this process with the tray front, given the same arguments.
// Returns only when no front could be started.
void RunTrayFront(int argc, char** argv)
{
    std::vector<std::string> places;
    if (const std::string dir = orv::app::ExecutableDir(); !dir.empty())
        places.push_back(dir + "/OrvantaS-tray");
#ifdef ORVANTA_TRAY_INSTALLED
    places.push_back(ORVANTA_TRAY_INSTALLED);
#endif
    for (const std::string& path : places) {
        if (::access(path.c_str(), X_OK) != 0)
            continue;
        std::vector<char*> args;
        args.push_back(const_cast<char*>(path.c_str()));
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(path.c_str(), args.data());
    }
}
#else
// Windows has no exec: the tray front runs as a child this process waits for,
// its exit status passed on. Nothing when there is no front beside it.
std::optional<int> RunTrayFront(int argc, char** argv)
{
    std::wstring exe(MAX_PATH, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0 || n >= exe.size())
        return std::nullopt;
    exe.resize(n);
    const std::wstring tray = std::filesystem::path(exe).parent_path().wstring() + L"\\OrvantaS-tray.exe";
    if (::GetFileAttributesW(tray.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    // The command line as given, the program's own name replaced.
    std::wstring line = L"\"" + tray + L"\"";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        line += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(tray.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        return std::nullopt;
    ::CloseHandle(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hProcess);
    return static_cast<int>(status);
}

// Closing the console window, logging off or shutting down gives the program
// a few seconds on this thread: the ordered end runs, and it is waited for.
std::atomic<orv::server::ServerApp*> gServer{nullptr};
std::mutex gEndLock;
std::condition_variable gEnded;
bool gFinished = false;

BOOL WINAPI OnConsoleEvent(DWORD type)
{
    if (type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT)
        return FALSE; // Ctrl+C and Ctrl+Break come as signals
    if (orv::server::ServerApp* server = gServer.load()) {
        server->exit();
        std::unique_lock lock(gEndLock);
        gEnded.wait_for(lock, std::chrono::milliseconds(orv::server::kDirectoryDeleteWaitMs + 500),
                        [] { return gFinished; });
    }
    return TRUE;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    orv::app::CommandLine line = orv::server::ServerCommandLine();
    if (const auto status = line.parse(argc, argv))
        return *status;

#ifndef _WIN32
    if (orv::app::DesktopRequested(argc, argv))
        RunTrayFront(argc, argv); // headless when there is none
#else
    if (orv::app::DesktopRequested(argc, argv)) {
        if (const auto status = RunTrayFront(argc, argv))
            return *status;
    }
#endif

    orv::server::RaiseOpenFileLimit();

    std::string upstream;
    if (line.isSet("upstream")) {
        upstream = orv::server::TrimmedAddress(line.value("upstream"));
        if (!orv::server::UpstreamFeed::IsFollowable(upstream)) {
            orv::app::PrintError(std::string(kProgram) + ": --upstream needs an http:// or https:// address, not " +
                                 line.value("upstream"));
            return 2;
        }
    }

    boost::asio::io_context main;
    // Runs until the ordered end is over, not only until the signal came.
    auto work = boost::asio::make_work_guard(main);
    // Set before the relay starts, so a signal then is not lost.
    boost::asio::signal_set signals(main, SIGINT, SIGTERM);
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif

    orv::server::ServerApp::Events events;
    // The relay's loop hands its lines to this thread: a slow reader of
    // standard output never holds up the relay. In order, and all of them
    // printed before the end.
    events.lineAdded = [&main](const std::string& stamp, const std::string& text) {
        boost::asio::post(main, [line = orv::server::ConsoleLine(stamp, text)] { orv::app::PrintLine(line); });
    };
    events.messageText = [&main](const std::string& text) {
        boost::asio::post(main, [text] { orv::app::PrintError(text); });
    };
    events.finished = [&main] {
        boost::asio::post(main, [&main] {
#ifdef _WIN32
            {
                std::lock_guard lock(gEndLock);
                gFinished = true;
            }
            gEnded.notify_all();
#endif
            main.stop();
        });
    };
    orv::server::ServerApp server(line.isSet("config") ? line.value("config")
                                                       : orv::server::ServerApp::DefaultIniPath(),
                                  std::move(events));
    if (!upstream.empty())
        server.setUpstream(upstream);

    if (const auto status = server.start()) {
        main.poll(); // the lines said before it failed
        orv::app::PrintError(std::string(kProgram) + ": " + server.startError());
        return *status;
    }
#ifdef _WIN32
    gServer = &server;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif
    // Until the end is over, further signals change nothing.
    signals.async_wait([&server](boost::system::error_code ec, int) {
        if (!ec)
            server.exit();
    });
    main.run();
#ifdef _WIN32
    gServer = nullptr;
#endif
    return 0;
}
