// orvanta-simgame: does in a game folder what the game does in camera mode.
//
// Started like the game ("Orvanta.exe +exec OrvantaC" in the game folder, as
// the camera's launcher does) or directly with --game-dir. In viewer mode
// ("+exec Orvanta") there is nothing to simulate and it says so.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "MatchWriter.h"

namespace fs = std::filesystem;

namespace {

// Settings for one run: tickMs is the real-time wait after each simulated second is written, and
// pauseMs is the wait before each recording after the first.
struct Options {
    fs::path gameDir = fs::current_path();
    std::uint64_t seed = 1;
    int matchSeconds = 120;
    int tickMs = 1000;
    int recordings = 1;
    int pauseMs = 12000;
    orv::simgame::MatchStyle style;
    bool viewerMode = false;
};

void Usage()
{
    std::cout << "Usage: orvanta-simgame [--game-dir DIR] [--seed N] [--match-seconds S] [--tick-ms MS]\n"
                 "                       [--recordings K] [--pause-ms MS] [--eol-runs N] [--noisy-every N]\n"
                 "                       [--noise-bytes N]\n"
                 "                       [GAME.exe] [+exec OrvantaC|Orvanta]\n"
                 "Writes recordings/recording<N>.rec, growing every tick by one simulated second of a match,\n"
                 "and the marker line into config/OrvantaMarkerC.cs. Between recordings it stays quiet for\n"
                 "--pause-ms so that a camera sees the recording end.\n";
}

// Reports errors by throwing rather than returning false, so it only ever returns true; std::stoi
// and std::stoull throw on non-numeric or out-of-range values and main catches these with the
// rest. If an option is repeated, the last one wins.
bool ParseOptions(int argc, char** argv, Options& options)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument as this option's value and advances i past it, so the loop
        // never reads the value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage();
            std::exit(0);
        } else if (a == "--game-dir")
            options.gameDir = value();
        else if (a == "--seed")
            options.seed = std::stoull(value());
        else if (a == "--match-seconds")
            options.matchSeconds = std::stoi(value());
        else if (a == "--tick-ms")
            options.tickMs = std::stoi(value());
        else if (a == "--recordings")
            options.recordings = std::stoi(value());
        else if (a == "--pause-ms")
            options.pauseMs = std::stoi(value());
        else if (a == "--eol-runs")
            options.style.eolRunsPerSecond = std::stoi(value());
        else if (a == "--noise-bytes")
            options.style.noiseBytes = std::stoi(value());
        else if (a == "--noisy-every")
            options.style.noisyEvery = std::stoi(value());
        else if (a == "+exec")
            options.viewerMode = value() == "Orvanta";
        else if (a.size() > 4 && (a.ends_with(".exe") || a.ends_with(".EXE")))
            ; // the game copy's own name, as a launcher passes it
        else
            throw std::invalid_argument("unknown argument " + a);
    }
    return true;
}

// Returns the first unused number counting from 1, not one past the highest. With recording1 and
// recording2 present it returns 3, but with only recording2 present it returns 1.
int NextRecordingNumber(const fs::path& folder)
{
    int n = 1;
    while (fs::exists(folder / ("recording" + std::to_string(n) + ".rec")))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        ParseOptions(argc, argv, options);
    } catch (const std::exception& e) {
        std::cerr << "orvanta-simgame: " << e.what() << "\n";
        Usage();
        // Exit code 2 means bad arguments; 1 means the recording file could not be opened.
        return 2;
    }
    if (options.viewerMode) {
        std::cout << "simgame: playing recordings/Orvanta.rec" << std::endl;
        return 0;
    }

    const fs::path recordings = options.gameDir / "recordings";
    const fs::path config = options.gameDir / "config";
    // The folders are created even when --recordings is zero or less and the loop writes nothing.
    fs::create_directories(recordings);
    fs::create_directories(config);
    orv::simgame::MatchWriter writer(options.seed, options.style);

    for (int r = 0; r < options.recordings; ++r) {
        // The quiet gap comes only between recordings, so the first one starts at once.
        if (r > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
        const int number = NextRecordingNumber(recordings);
        const std::string name = "recording" + std::to_string(number) + ".rec";
        // The number was chosen so that this file does not exist yet, so append mode creates it
        // fresh.
        std::ofstream rec(recordings / name, std::ios::binary | std::ios::app);
        if (!rec) {
            std::cerr << "orvanta-simgame: cannot create " << (recordings / name) << "\n";
            return 1;
        }
        std::cout << "simgame: " << name << " started" << std::endl;
        std::uint64_t bytes = 0;
        // If --match-seconds is zero or less, the loop never runs and the recording stays empty.
        for (int second = 1; second <= options.matchSeconds; ++second) {
            {
                // Truncating each second leaves only the latest marker line in the file. The
                // enclosing block closes the file before that second's bytes are appended.
                std::ofstream marker(config / "OrvantaMarkerC.cs", std::ios::binary | std::ios::trunc);
                marker << writer.markerLine(number, second) << "\r\n";
            }
            const std::string chunk = writer.nextSecond(second);
            rec.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Flushing each second lets the file grow visibly one second at a time, instead of in
            // buffer-sized jumps.
            rec.flush();
            bytes += chunk.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(options.tickMs));
        }
        std::cout << "simgame: " << name << " ended after " << options.matchSeconds << " seconds, " << bytes << " bytes"
                  << std::endl;
    }
    return 0;
}
