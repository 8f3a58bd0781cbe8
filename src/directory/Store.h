// Where the directory keeps its entries. One interface, so that the request
// handling and the verifier do not care which database lies behind it.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "DirectoryText.h"

namespace orv::directory {

// One registered relay. Times are milliseconds since the epoch.
struct Entry {
    QString id;       // the secret registration id
    QString publicId; // what the list shows
    QString server;
    QString camera;
    QString ip; // the advertised address, "host[:port]"
    QString users;
    QString status;
    QString source; // the address the registration came from
    QString prefix; // what the source's limits count against (SourcePrefix)
    QString target; // the advertised address in one spelling (AddressKey)
    qint64 created = 0;   // when this address was first announced
    qint64 updated = 0;   // the last add or modify
    qint64 verified = 0;  // the last answered probe; 0: never, so not listed
    qint64 nextProbe = 0; // when the verifier calls next
    int failures = 0;     // failed probes in a row
    std::vector<ListedMatch> matches; // the relay's past matches, newest end first

    bool operator==(const Entry&) const = default;
};

class Store {
public:
    virtual ~Store() = default;

    // Each returns nothing / false when the database fails.
    virtual std::optional<std::optional<Entry>> find(const QString& id) = 0;
    virtual bool save(const Entry& entry) = 0; // insert, or replace the entry of that id
    // News for an entry that still has this id, target and prefix, as
    // Register() would make it: its values, and its probe state unless the
    // address text changed. True when there was one; false when not.
    virtual std::optional<bool> refresh(const Entry& incoming, qint64 now) = 0;
    // Entries registered from sources of this prefix.
    virtual std::optional<int> countByPrefix(const QString& prefix) = 0;
    // Entries that advertise this address (an AddressKey).
    virtual std::optional<std::vector<Entry>> atTarget(const QString& target) = 0;
    virtual std::optional<int> removeByAddress(const QString& ip, const QString& source) = 0;
    // Removes the entry only while it still has this address.
    virtual bool remove(const QString& id, const QString& ip) = 0;
    // Verified entries, oldest first.
    virtual std::optional<std::vector<Entry>> listed() = 0;
    // Entries whose probe is due, or unverified ones announced before `staleBefore`.
    virtual std::optional<std::vector<Entry>> due(qint64 now, qint64 staleBefore, int limit) = 0;
    // A probe's outcome, kept only while the entry still has the probed address.
    virtual bool recordProbe(const QString& id, const QString& ip, qint64 verified, int failures,
                             qint64 nextProbe) = 0;
    // Counts one request of `source` in the one-second window `second`;
    // returns the count of that window so far. Windows before `forgetBefore`
    // are forgotten on the way.
    virtual std::optional<int> countRequest(const QString& source, qint64 second, qint64 forgetBefore) = 0;

    // Several calls in one transaction: one commit (one disk sync) for a
    // pass of requests instead of one each. False when none began: the
    // calls then commit one by one, as without it. A call that fails in a
    // batch is not tried again, and the calls after it fail too.
    virtual bool beginBatch() { return false; }
    // Commits the batch; false when a call in it failed or the commit did,
    // and nothing of it was kept.
    virtual bool endBatch() { return true; }
};

} // namespace orv::directory
