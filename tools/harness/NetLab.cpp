/*
 * Builds one private network namespace per NetLab object and slows, thins or cuts its loopback
 * traffic per address, doing all of it through external ip, tc and iptables commands run by
 * Execute. The constructor names the namespace after the process id and a counter, deletes the
 * namespaces of dead processes, creates its own and makes lo carry link-sized packets. Every later
 * command goes through run, which prefixes launcher() and refuses once ok_ is false; a failing
 * command leaves its first output line in why_. shape adds the root HTB qdisc on first use, then
 * per host one class with a FIFO per direction plus filters and iptables loss rules. cut and
 * restore insert and delete DROP rules, bytesDown reads a class's counter back, and Inside moves
 * the calling thread in through the namespace's /run/netns file.
 */
#include "NetLab.h"

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace orv::e2e {
namespace {

const QString kPrefix = QStringLiteral("orvlab-");
// What lo carries: an MTU of payload and the 14 bytes of its link header.
constexpr double kPacketBytes = 1514;

// Output and errors are merged and the wait is 15 s; success needs a normal exit with code 0. On
// failure, error gets the command line plus the first output line, or Qt's process error text when
// there was no output, as when the program cannot start. command must not be empty, since first()
// is taken.
bool Execute(const QStringList& command, QString* output, QString* error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    const bool ran = p.waitForFinished(15000);
    const QString text = QString::fromLocal8Bit(p.readAll()).trimmed();
    if (output)
        *output = text;
    if (ran && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    if (error)
        *error = command.join(' ') + " failed: " + (text.isEmpty() ? p.errorString() : text.section('\n', 0, 0));
    return false;
}

QString Bits(double bitsPerSecond)
{
    // Rounds to a whole number and adds tc's bits-per-second unit: 28800 gives "28800bit".
    return QString::number(std::llround(bitsPerSecond)) + QStringLiteral("bit");
}

// A FIFO holding about 1.5 s of full packets at `rate`: a slow link queues a
// little, as a modem's buffer does, instead of minutes.
QString FifoLimit(double bitsPerSecond)
{
    const double packets = std::ceil(1.5 * bitsPerSecond / 8 / kPacketBytes);
    // The floor of four keeps some queue on very slow links: 28800 bit/s gives 5400 / 1514 ≈ 3.6,
    // rounded up to 4, and 48000 bit/s gives 6.
    return QString::number(std::max(4.0, packets));
}

} // namespace

NetLab::NetLab()
{
    // Shared by every lab in the process, so two labs get distinct names; atomic, so labs made on
    // different threads do as well.
    static std::atomic<int> next{0};
    // The pid part is what RemoveStale reads to tell whether the owner is still alive.
    name_ = kPrefix + QStringLiteral("%1-%2").arg(::getpid()).arg(++next);
    if (::geteuid() != 0) {
        why_ = QStringLiteral("the network lab needs root (a namespace of its own, tc and iptables)");
        return;
    }
    RemoveStale();
    if (!runHost({"ip", "netns", "add", name_})) {
        // runHost has already put the failed command's message in why_; this prefixes it.
        why_ = QStringLiteral("no network namespace for the lab: ") + why_;
        return;
    }
    // created_ lets the destructor delete the namespace even when the lo setup below fails and ok_
    // ends up false.
    created_ = true;
    ok_ = true;
    // Packets the size a link carries, so that the shaper sees each one
    // rather than loopback's 64 KiB segments.
    ok_ = runHost({"ip", "-n", name_, "link", "set", "lo", "mtu", "1500", "gso_max_size", "1500", "gso_max_segs", "1",
                   "up"});
}

NetLab::~NetLab()
{
    // Failure is ignored, since a destructor has nowhere to report it.
    if (created_)
        Execute({"ip", "netns", "del", name_}, nullptr, nullptr);
}

void NetLab::RemoveStale()
{
    QString list;
    if (!Execute({"ip", "netns", "list"}, &list, nullptr))
        return;
    // Group 1 is the pid. Only captured(0), the name itself, is passed to delete, so any text that
    // ip prints after the name is left out.
    static const QRegularExpression ours(QStringLiteral("^orvlab-(\\d+)-\\d+"));
    for (const QString& line : list.split('\n', Qt::SkipEmptyParts)) {
        const auto match = ours.match(line.trimmed());
        if (!match.hasMatch())
            continue;
        const pid_t pid = static_cast<pid_t>(match.captured(1).toLongLong());
        // Signal 0 only probes. Only ESRCH (no such process) counts as dead, so a namespace whose
        // owner merely refuses the probe is kept.
        if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            Execute({"ip", "netns", "del", match.captured(0)}, nullptr, nullptr);
    }
}

bool NetLab::runHost(const QStringList& command, QString* output)
{
    return Execute(command, output, &why_);
}

bool NetLab::run(const QStringList& command, QString* output)
{
    // The ip netns exec prefix makes tc and iptables act on the lab's own lo and tables.
    return ok_ && runHost(launcher() + command, output);
}

bool NetLab::ensureRoot()
{
    // Traffic of no shaped link goes unclassified, at loopback's speed.
    if (!rootQdisc_)
        rootQdisc_ = run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "0"});
    // A failed add leaves rootQdisc_ false, so the next shape tries again.
    return rootQdisc_;
}

bool NetLab::shape(const QString& host, const LinkProfile& link)
{
    if (!ok_ || !ensureRoot())
        return false;
    const int index = static_cast<int>(links_.size());
    // Class ids come from the count of shaped links: the first host gets 1:10 down and 1:11 up,
    // the second 1:12 and 1:13.
    const Link l{host, 10 + 2 * index, 11 + 2 * index};
    const auto leaf = [&](int classId, double rate, const QString& match) {
        // A zero or negative rate leaves that direction unshaped and counts as success.
        if (rate <= 0)
            return true;
        const QString id = QStringLiteral("1:%1").arg(classId);
        // Equal rate and ceil keep the class from borrowing beyond its rate. A pfifo sized by
        // FifoLimit sits under it, and a u32 filter sends IPv4 packets whose source (down) or
        // destination (up) is the host into it.
        return run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", id, "htb", "rate", Bits(rate), "ceil",
                    Bits(rate), "quantum", "1514"}) &&
               run({"tc", "qdisc", "add", "dev", "lo", "parent", id, "handle", QStringLiteral("%1:").arg(classId),
                    "pfifo", "limit", FifoLimit(rate)}) &&
               run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
                    "ip", match, host + "/32", "flowid", id});
    };
    if (!leaf(l.downClass, link.downBitsPerSecond, "src") || !leaf(l.upClass, link.upBitsPerSecond, "dst"))
        return false;
    if (link.loss > 0) {
        // Four decimals, so 0.005 becomes 0.0050. One rule matches packets from the host and one
        // matches packets to it, each dropping with that probability.
        const QString p = QString::number(link.loss, 'f', 4);
        for (const char* side : {"-s", "-d"})
            if (!run({"iptables", "-w", "-A", "OUTPUT", side, host, "-m", "statistic", "--mode", "random",
                      "--probability", p, "-j", "DROP"}))
                return false;
    }
    // Recorded only after every rule was added, so bytesDown sees only fully shaped hosts.
    links_.push_back(l);
    return true;
}

bool NetLab::cut(const QString& host)
{
    // Returns true at once for a host already cut, so repeated cuts add no duplicate rules; a
    // failed lab returns false.
    if (!ok_ || cut_.count(host))
        return ok_;
    // INPUT as well as OUTPUT: what the link's FIFO still holds is lost too.
    for (const char* chain : {"OUTPUT", "INPUT"})
        for (const char* side : {"-s", "-d"})
            if (!run({"iptables", "-w", "-I", chain, "1", side, host, "-j", "DROP"}))
                return false;
    cut_.insert(host);
    return true;
}

bool NetLab::restore(const QString& host)
{
    if (!ok_ || !cut_.count(host))
        return ok_;
    for (const char* chain : {"OUTPUT", "INPUT"})
        for (const char* side : {"-s", "-d"})
            if (!run({"iptables", "-w", "-D", chain, side, host, "-j", "DROP"}))
                return false;
    cut_.erase(host);
    return true;
}

qint64 NetLab::bytesDown(const QString& host)
{
    const auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.host == host; });
    QString out;
    if (it == links_.end() ||
        !run({"tc", "-s", "class", "show", "dev", "lo", "classid", QStringLiteral("1:%1").arg(it->downClass)}, &out))
        return -1;
    // tc -s prints the class's counters as "Sent <bytes> bytes <n> pkt ..."; the first number is
    // taken.
    static const QRegularExpression sent(QStringLiteral("Sent (\\d+) bytes"));
    const auto match = sent.match(out);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

NetLab::Inside::Inside(const NetLab& lab)
{
    // Kept open so the destructor can switch back to the thread's original namespace.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + lab.name()).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread. ok_ is false if either open or the switch failed.
    ok_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

NetLab::Inside::~Inside()
{
    if (previous_ < 0)
        return;
    // Switches back only if the switch happened; previous_ is closed either way.
    if (ok_)
        ::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
}

} // namespace orv::e2e
