# Varnish as the cache in front of an Orvanta relay that serves its broadcast
# as HTTP fragments (HTTPPORT in OrvantaS.ini). Edge relays
# (OrvantaS --upstream http://cache:6081/) and viewers over HTTP
# (Orvanta http://cache:6081/) read through it, so the relay sends each
# fragment once per cache however many follow the broadcast.
#
# Install: copy to /etc/varnish/default.vcl (or name it with varnishd -f), set
# the relay's address in "backend orvanta_origin"; the listen address is
# varnishd's -a (Debian: 6081).
#
# What the relay serves, and how this caches it:
#   /broadcast.json         the broadcast's state: cached one second (the relay
#                           says max-age=1); a second more of grace lets one
#                           refresh go while the others get the copy;
#   /b/<id>/<n>             frame n of broadcast <id>; never changes, cached a
#   /b/<id>/<from>-<to>     year. The relay holds a request for the next frame
#                           (up to 4 s) until it has it; the requests that ask
#                           meanwhile wait in Varnish's waiting list, which is
#                           woken the moment the answer comes, so the frame
#                           leaves the relay once per cache and reaches every
#                           follower at once. A 404 (no-store) is never kept,
#                           and never marks the address as uncacheable: the
#                           next request for it waits for the relay again;
#   /archive.json           the finished matches the relay keeps: cached ten
#                           seconds (max-age=10);
#   /a/<id>/<n>             frames of a finished match, which edges fetch when
#   /a/<id>/<from>-<to>     a viewer asks for it: immutable, cached a year.

vcl 4.1;

backend orvanta_origin {
    .host = "127.0.0.1";
    .port = "36126";
    .connect_timeout = 5s;
    # Above the relay's hold for the next frame.
    .first_byte_timeout = 15s;
    .between_bytes_timeout = 15s;
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (synth(405));
    }
    # The query plays no part, as in the relay's own routes.
    set req.url = regsub(req.url, "\?.*$", "");
    if (req.url != "/broadcast.json" && req.url != "/archive.json" && req.url !~ "^/[ab]/") {
        return (synth(404));
    }
    unset req.http.Cookie;
    unset req.http.Authorization;
    return (hash);
}

sub vcl_hash {
    # One copy whatever name the followers reach the cache by.
    hash_data(req.url);
    return (lookup);
}

sub vcl_backend_response {
    if (beresp.status != 200) {
        # Not there (yet): expired at once, and no hit-for-miss, so that the
        # next requests for it are collapsed again.
        set beresp.ttl = 0s;
        set beresp.grace = 0s;
        set beresp.keep = 0s;
        return (deliver);
    }
    if (bereq.url == "/broadcast.json") {
        set beresp.grace = 1s;
    }
    return (deliver);
}

sub vcl_deliver {
    if (obj.hits > 0) {
        set resp.http.X-Cache-Status = "HIT";
    } else {
        set resp.http.X-Cache-Status = "MISS";
    }
}
