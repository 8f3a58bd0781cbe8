/*
 * Puts one run's origin port into the shipped VCL and starts varnishd in the foreground, with its
 * listen and management addresses on loopback port 0. varnishadm is then asked repeatedly which
 * port it bound. Once varnishd listens, a varnishncsa process writes each backend fetch as
 * "<backend>|<bytes>|<uri>", so upstream() parses the log with the same SumUpstreamLog as nginx.
 * The destructor stops the log reader before varnishd.
 */
#include "Varnish.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::bench {
namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Sibling(const std::string& varnishd, const std::string& name)
{
    // Prefers the tool in varnishd's own folder, then /usr/bin; otherwise the bare name is
    // returned, to be found by name.
    const std::filesystem::path dir = std::filesystem::path(varnishd).parent_path();
    for (const auto& candidate : {dir / name, std::filesystem::path("/usr/bin") / name})
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    return name;
}

// varnishadm's "a0 127.0.0.1 PORT"; 0 while it does not listen yet.
std::uint16_t ListenPort(const std::string& varnishadm, const std::string& work)
{
    // -t 2 bounds each varnishadm call to two seconds; its error output is dropped so that only
    // the address line is read.
    const std::string command = varnishadm + " -n " + work + " -t 2 debug.listen_address 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    char line[256] = {};
    std::string text;
    while (std::fgets(line, sizeof line, pipe))
        text += line;
    ::pclose(pipe);
    std::istringstream words(text);
    std::string name, address;
    unsigned port = 0;
    words >> name >> address >> port;
    return static_cast<std::uint16_t>(port);
}

} // namespace

std::unique_ptr<VarnishCache> VarnishCache::Launch(const std::string& varnishd, const std::string& shippedVcl,
                                                   std::uint16_t originPort, std::string& error)
{
    auto cache = std::unique_ptr<VarnishCache>(new VarnishCache);
    const std::string folder = cache->dir_.path();
    std::string vcl = ReadAll(shippedVcl);
    const std::string port = ".port = \"36126\";";
    // Only the first occurrence of the port is replaced; a VCL without it fails before any process
    // starts.
    const std::size_t at = vcl.find(port);
    if (at == std::string::npos) {
        error = "the VCL " + shippedVcl + " is missing or no longer names its origin's port";
        return nullptr;
    }
    vcl.replace(at, port.size(), ".port = \"" + std::to_string(originPort) + "\";");
    WriteFile(folder + "/orvanta.vcl", vcl);
    const std::string work = folder + "/work";
    // No jail: it runs as whoever runs the benchmark, in its own folder.
    if (!cache->child_.start({varnishd, "-F", "-j", "none", "-a", "127.0.0.1:0", "-T", "127.0.0.1:0", "-n", work, "-f",
                              folder + "/orvanta.vcl", "-s", "malloc,256m"},
                             folder + "/varnishd.out")) {
        error = "cannot start " + varnishd;
        return nullptr;
    }
    const std::string varnishadm = Sibling(varnishd, "varnishadm");
    // Polls every 100 ms for up to 300 tries, about 30 seconds, and stops early once varnishd has
    // exited.
    for (int i = 0; i < 300 && cache->port_ == 0 && cache->child_.running(); ++i) {
        cache->port_ = ListenPort(varnishadm, work);
        if (cache->port_ == 0)
            ::usleep(100000);
    }
    if (cache->port_ == 0) {
        error = "varnishd did not say where it listens: " + cache->logTail();
        return nullptr;
    }
    // What reached the origin, as "<backend>|<bytes received>|<uri>".
    if (!cache->log_.start({Sibling(varnishd, "varnishncsa"), "-n", work, "-b", "-F", "%h|%O|%U", "-w",
                            folder + "/access.log"},
                           folder + "/varnishncsa.out")) {
        error = "cannot start varnishncsa";
        return nullptr;
    }
    ::usleep(500000); // it reads the log from its own start
    return cache;
}

VarnishCache::~VarnishCache()
{
    log_.stop();
    child_.stop();
}

UpstreamTotals VarnishCache::upstream() const
{
    // A missing log gives all-zero totals.
    return SumUpstreamLog(ReadAll(dir_.path() + "/access.log"));
}

std::string VarnishCache::logTail() const
{
    return ReadFileTail(dir_.path() + "/varnishd.out", 1000);
}

std::string FindVarnishd()
{
    for (const char* path : {"/usr/sbin/varnishd", "/usr/bin/varnishd"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

} // namespace orv::bench
