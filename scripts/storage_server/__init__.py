"""A small storage server on 127.0.0.1, for trying dorvs without an account and for its tests.

It serves the part of the Storage API that dorvs uses: upload (POST), replacement (PUT)
and reading (GET, HEAD) of objects in the bucket "dorv", and the bucket's two listings
(list-v2 by cursor, the older one of a folder by offset; see listing.py), over HTTPS with
a certificate from a private CA that it makes on its first start. With --without-list-v2
it answers list-v2 "not available", as older projects of the service do. It answers as the service does: every
refusal with HTTP status 400 and a JSON body whose "statusCode" holds the real code.

It also takes resumable uploads by the TUS 1.0.0 protocol at /storage/v1/upload/resumable
as the service speaks it (see resumable.py): OPTIONS, creation (POST, with the first bytes
or a deferred length too), PATCH, HEAD and DELETE, `x-upsert` checked on every request
that could store or drop something, and the object stored with its MD5 once the last byte
arrives. A PATCH's body is appended to its upload's file under DATA/uploads and hashed as
it arrives. An upload is held by one request at a time, and a newer request takes it from
an older one. Uploads are dropped --upload-expiry-seconds after their creation.

Every request must carry the key in `apikey` and in `Authorization: Bearer`. The route and
the key are checked as soon as the head is in: a refused request gets its answer at once,
its body is never read (what the client still sends is read and dropped for a moment, so
that the answer is not lost to a reset) and the connection is closed. A body that is
accepted goes to a file under DATA/incoming as it arrives, and a stored object is copied
from there piece by piece into its own file, so memory stays small whatever the sizes.
A connection that sends nothing for --idle-seconds is closed, and so is one whose request
head (from its first byte) or TLS handshake takes longer than --head-seconds. Until its
first request passes the key check, a connection holds one of MAX_PENDING_HEADS head
slots; when a new connection finds them all held, the oldest is closed, so connections
that never send a keyed head cannot keep anyone out. A connection that passed the key
check is served in one of MAX_CONNECTIONS slots, waiting for a free one up to
--idle-seconds, and keeps it until it closes.

With --control it also serves /__control/, for tests, under the same key check: canned
answers for the next requests (statuses, headers, bodies, dropped connections), served
only to requests with the key, each to whichever request comes next or to the next one
for a given target (so that requests sent in parallel get theirs whatever their order);
faults on request bodies (cut after some bytes or at a position of the upload, a byte
flipped, a PATCH that keeps fewer bytes than it was sent) and whether a resumable upload
keeps what arrived of a cut request; and a record of every request, byte for byte except
that the server's key in the `apikey` and `Authorization` lines reads "[redacted]" (a
wrong key stays as sent). Recorded bodies are kept under DATA/control; a request without
the key is recorded without its body, which is never read. Without --control none of that
exists and nothing is recorded. `storage-server --help` shows how a test uses each route
(control.ROUTES).

  DORVS_API_KEY=... storage-server --data DIR [--port 0] [--tls-dir DIR] [--control]
                    [--idle-seconds 60] [--head-seconds 10] [--upload-expiry-seconds 3600]
                    [--without-list-v2]
  storage-server --list DIR

The key is read from the environment only, and is never printed, logged or recorded.

The modules, each of one concern:
  main       the command line, the ready line, serving until SIGTERM or SIGINT
  server     one thread per connection, answering its requests in turn
  slots      head slots and served slots for connections
  tls        the private CA, the server certificate and the TLS context
  http1      reading request heads and bodies, writing answers
  answers    refusals as the service words them, and answers
  admission  the checks of a request by its head alone: the route, then the key
  routes     the storage routes (GET, HEAD, POST, PUT)
  listing    the listings: list-v2 by cursor, the older one by offset
  multipart  multipart/form-data bodies of the upload routes
  resumable  the resumable upload protocol (TUS 1.0.0)
  uploads    resumable uploads under way: their bytes, offsets, holders and expiry
  store      the objects on disk, their ETag, and the index of names the listings page through
  control    /__control/: canned answers, body faults, settings and the record of requests
  faults     canned answers and body faults
  log        the server's log on the error stream
"""
