"""An HTTPS peer on 127.0.0.1 that speaks HTTP/2 (ALPN "h2") and HTTP/1.1 (ALPN "http/1.1",
or no ALPN), for the tests of dorvs's requests: one job speaks HTTP/1.1 to it, several
speak HTTP/2, and each request meets the same behaviour in the form of its protocol. It
needs the h2 package (Debian's python3-h2), so the tests run it as a process of its own
under the system's Python:

    /usr/bin/python3 h2_peer.py CONFIG.json

CONFIG holds the certificate and key to serve, the objects the peer holds at the start
({"existing": {name: base64 content}}), optionally "receive_buffer" (the bytes each
connection's socket may hold unread, so that a peer that stops reading holds the client
soon), optionally "protocols" (the ALPN protocols offered, ["h2", "http/1.1"] by default:
["http/1.1"] makes several jobs speak HTTP/1.1 too) and what to do for some requests
({"paths": {key: script}}). A key is an object's
name, for every request of it, or "METHOD name" (such as "PUT a.json"), which goes before
the name alone. A script is a behaviour for every request of its key, or a list of them:
the first request of the key meets the first, the second the second, and every request
after the list's end its last. A behaviour is an object with any of
    "delay": seconds    act that much later (after the body is in, or after the head for
                        "early");
    "answer": {"status": 200, "headers": [[name, value]], "body_b64": "..."}
                        answer so, storing nothing;
    "reset": true       HTTP/2: reset the stream (RST_STREAM, INTERNAL_ERROR) once its body
                        is in, with no answer ("NO_ERROR" in place of true: with that
                        code); HTTP/1.1: close the connection with a TCP reset instead;
    "close": true       close the connection once the body is in, with no answer;
    "goaway": true      HTTP/2: as soon as the head is in, send GOAWAY with a last stream
                        lower than every stream still open, process none of them and close
                        the connection; HTTP/1.1: close the connection as soon as the head
                        is in;
    "hold": true        HTTP/2: never take that stream's body past the first flow-control
                        window (no WINDOW_UPDATE for the stream), so its upload cannot
                        finish; HTTP/1.1: stop reading the connection after the head;
    "pause": seconds    HTTP/1.1 only: read nothing after the head for that long, then go
                        on as usual, so that what the client's socket still held arrives
                        late, unless the client reset the connection meanwhile;
    "early": "reset" | "open"
                        answer as soon as the head is in (the canned answer, or the service's
                        from the head alone: "Duplicate" for a POST of an object it holds),
                        with the body still coming. HTTP/2: then reset the stream with
                        NO_ERROR ("reset"), or leave it open and ignore the rest of its body
                        ("open"); HTTP/1.1: either way, as the service does, with
                        "Connection: close", then read and drop what comes for a second, and
                        close.
With no behaviour, a request is answered as the storage service does: a POST of an object
that is there already gets 400 {"statusCode":"409","error":"Duplicate",...}; another POST
or a PUT stores the file of its multipart body and gets 200 {"Key":"dorv/<name>"}; a HEAD
gets 200 with the object's size and MD5 ETag, or 400 when there is none.

Whatever it has answered or reset, the peer ignores the rest of that stream's body, and the
connection goes on; a stream that ends short of its content-length is reset alone
(PROTOCOL_ERROR), where the h2 package would end the whole connection.

The peer prints one JSON line when it is ready ({"port": N}). When its standard input ends
it stops taking connections, waits up to 10 s for the clients to close theirs, prints what
it saw as one JSON line and exits: the connections and the protocol of each, the most
requests it held open at once (come, and neither answered nor reset), every request
(connection, protocol, stream or, over HTTP/1.1, its place on the connection, method, path,
headers in order, body, whether it came whole, when its head came), every RST_STREAM it received, every GOAWAY
it sent, the end of each connection, by either side, and the objects it holds (each file's bytes, only from bodies that came whole).
"""

import base64
import hashlib
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

OBJECT_PREFIX = "/storage/v1/object/dorv/"
DUPLICATE = b'{"statusCode":"409","error":"Duplicate","message":"The resource already exists"}'
NOT_FOUND = b'{"statusCode":"404","error":"not_found","message":"Object not found"}'
STOP_WAIT_SECONDS = 10
POLL_SECONDS = 0.02
# Room for every stream's bytes on the connection, so that only a stream's own window holds it.
CONNECTION_WINDOW = 1 << 30
MAX_BODY_BYTES = 64 << 20
MAX_HEAD_BYTES = 64 * 1024
# After an early answer over HTTP/1.1, or a GOAWAY: how long and how much is read and
# dropped before the connection closes, so that the answer is not lost to a TCP reset.
DRAIN_SECONDS = 1.0
DRAIN_BYTES = 4 << 20
JSON_TYPE = [("content-type", "application/json")]


def file_of_form(body: bytes, content_type: str) -> bytes:
    """Returns the file's bytes from a multipart body as dorvs builds it (the raw body
    when it is no such form)."""
    try:
        boundary = content_type.split("boundary=", 1)[1].encode()
        start = body.index(b"\r\n\r\n", body.index(b"filename=")) + 4
        end = body.rindex(b"\r\n--" + boundary + b"--\r\n")
        return body[start:end]
    except (IndexError, ValueError):
        return body


def object_name(path: str) -> str:
    return urllib.parse.unquote(path.partition("?")[0].removeprefix(OBJECT_PREFIX))


def canned(behaviour: dict) -> tuple[int, list, bytes]:
    answer = behaviour["answer"]
    return (int(answer.get("status", 200)), [tuple(pair) for pair in answer.get("headers", [])],
            base64.b64decode(answer.get("body_b64", "")))


class State:
    """What every connection shares: the objects, the behaviours and the record."""

    def __init__(self, config: dict):
        self.lock = threading.Lock()
        self.objects = {name: base64.b64decode(data) for name, data in config.get("existing", {}).items()}
        self.scripts = config.get("paths", {})
        self.tries: dict[str, int] = {}
        self.protocols: list[str] = []
        self.open_streams = 0  # requests that came and are not yet answered or reset
        self.most_open_streams = 0
        self.requests: list[dict] = []
        self.resets: list[dict] = []
        self.goaways: list[dict] = []
        self.closed: list[dict] = []  # each connection's end, by either side
        self.stopping = threading.Event()

    def behaviour_for(self, method: str, name: str) -> dict:
        """The behaviour the next request of this method and object meets."""
        key = f"{method} {name}" if f"{method} {name}" in self.scripts else name
        script = self.scripts.get(key, {})
        with self.lock:
            tried = self.tries.get(key, 0)
            self.tries[key] = tried + 1
        if isinstance(script, list):
            return script[min(tried, len(script) - 1)] if script else {}
        return script

    def came(self, record: dict) -> None:
        with self.lock:
            self.requests.append(record)
            self.open_streams += 1
            self.most_open_streams = max(self.most_open_streams, self.open_streams)

    def ended(self) -> None:
        """One request came to its answer, reset or close."""
        with self.lock:
            self.open_streams -= 1

    def service_answer(self, method: str, name: str, body: bytes | None, content_type: str) -> tuple[int, list, bytes]:
        """Answers as the storage service does; without a body (None), from the head alone."""
        with self.lock:
            held = self.objects.get(name)
            if method == "HEAD":
                if held is None:
                    return 400, JSON_TYPE, NOT_FOUND
                return 200, [("etag", '"%s"' % hashlib.md5(held).hexdigest()), ("content-length", str(len(held)))], b""
            if method == "POST" and held is not None:
                return 400, JSON_TYPE, DUPLICATE
            if method not in ("POST", "PUT") or body is None:
                return 400, JSON_TYPE, NOT_FOUND
            self.objects[name] = file_of_form(body, content_type)
        return 200, JSON_TYPE, json.dumps({"Key": f"dorv/{name}"}).encode()

    def report(self) -> dict:
        with self.lock:
            return {
                "connections": len(self.protocols),
                "protocols": list(self.protocols),
                "most_open_streams": self.most_open_streams,
                "requests": [
                    {**{key: value for key, value in request.items() if key != "body"},
                     "body_b64": base64.b64encode(bytes(request["body"])).decode()}
                    for request in self.requests
                ],
                "resets": list(self.resets),
                "goaways": list(self.goaways),
                "closed": list(self.closed),
                "objects": {name: base64.b64encode(data).decode() for name, data in sorted(self.objects.items())},
            }


def new_record(number: int, protocol: str, stream: int, method: str, path: str, headers: list) -> dict:
    return {"connection": number, "protocol": protocol, "stream": stream, "method": method, "path": path,
            "headers": [list(pair) for pair in headers], "body": bytearray(), "complete": False,
            "at": time.monotonic()}


# -- HTTP/2 ---------------------------------------------------------------------


class Stream:
    def __init__(self, record: dict, name: str, behaviour: dict):
        self.record = record
        self.name = name
        self.behaviour = behaviour


class Http2Handler:
    """Serves one HTTP/2 connection's streams, on a thread of its own."""

    def __init__(self, sock: ssl.SSLSocket, number: int, state: State):
        self.sock = sock
        self.number = number
        self.state = state
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.streams: dict[int, Stream] = {}  # come, and neither answered nor reset
        self.timers: list[tuple[float, int]] = []  # (when, stream) of delayed acts
        self.closing = False  # a behaviour closes the connection
        self.gone_away = False

    def serve(self) -> None:
        self.h2.initiate_connection()
        self.h2.increment_flow_control_window(CONNECTION_WINDOW - 65535)
        self.flush()
        self.sock.settimeout(POLL_SECONDS)
        while not self.closing:
            self.fire_timers()
            if self.closing:
                return
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                if self.state.stopping.is_set():
                    return
                continue
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                self.flush()
                return
            for event in events:
                self.handle(event)
                if self.gone_away:
                    self.flush()
                    drain(self.sock, self.state)
                    return
            self.flush()

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except (OSError, ssl.SSLError):
                pass

    def handle(self, event) -> None:
        if isinstance(event, h2.events.RequestReceived):
            self.request_came(event)
        elif isinstance(event, h2.events.DataReceived):
            stream = self.streams.get(event.stream_id)
            if stream is not None and len(stream.record["body"]) + len(event.data) <= MAX_BODY_BYTES:
                with self.state.lock:
                    stream.record["body"] += event.data
            if event.flow_controlled_length:
                if stream is not None and stream.behaviour.get("hold"):
                    # The connection's window opens again; the stream's stays shut.
                    self.h2.increment_flow_control_window(event.flow_controlled_length)
                else:
                    self.acknowledge(event)
            if event.stream_ended is not None:
                self.body_ended(event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.body_ended(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            stream = self.streams.pop(event.stream_id, None)
            if stream is not None:
                self.state.ended()
            if event.remote_reset:
                with self.state.lock:
                    self.state.resets.append({
                        "connection": self.number,
                        "stream": event.stream_id,
                        "path": stream.record["path"] if stream else "",
                        "error_code": int(event.error_code),
                        "at": time.monotonic(),
                    })
            self.timers = [(when, sid) for when, sid in self.timers if sid != event.stream_id]

    def request_came(self, event) -> None:
        headers = [(name.decode("latin-1"), value.decode("latin-1")) for name, value in event.headers]
        fields = dict(headers)
        path = fields.get(":path", "")
        method = fields.get(":method", "")
        name = object_name(path)
        record = new_record(self.number, "h2", event.stream_id, method, path, headers)
        self.state.came(record)
        # A body whose length is not the one announced makes the request malformed: a stream
        # error (RFC 9113, 8.1.1), judged in body_ended. The h2 package would end the whole
        # connection instead, as it would for a client that ends a stream already answered.
        self.h2.streams[event.stream_id]._expected_content_length = None
        behaviour = self.state.behaviour_for(method, name)
        stream = Stream(record, name, behaviour)
        self.streams[event.stream_id] = stream
        if behaviour.get("goaway"):
            self.go_away()
        elif behaviour.get("early"):
            self.after(stream, behaviour.get("delay"))
        elif event.stream_ended is not None:
            self.body_ended(event.stream_id)

    def go_away(self) -> None:
        """Tells the client that no stream still open was, or will be, processed."""
        last = max(0, min(self.streams) - 2)
        self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=last)
        with self.state.lock:
            self.state.goaways.append({"connection": self.number, "last_stream_id": last,
                                       "open": sorted(self.streams)})
        for _ in self.streams:
            self.state.ended()
        self.streams.clear()
        self.timers.clear()
        self.gone_away = True

    def acknowledge(self, event) -> None:
        try:
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        except h2.exceptions.StreamClosedError:
            self.h2.increment_flow_control_window(event.flow_controlled_length)

    def body_ended(self, stream_id: int) -> None:
        stream = self.streams.get(stream_id)
        if stream is None or stream.record["complete"]:
            return  # answered or reset already: the rest of its body is not wanted
        announced = dict(stream.record["headers"]).get("content-length")
        if stream.record["method"] != "HEAD" and announced is not None and int(announced) != len(stream.record["body"]):
            del self.streams[stream_id]
            self.state.ended()
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.PROTOCOL_ERROR)
            return
        with self.state.lock:
            stream.record["complete"] = True
        if not stream.behaviour.get("early"):
            self.after(stream, stream.behaviour.get("delay"))

    def after(self, stream: Stream, delay) -> None:
        if delay:
            self.timers.append((time.monotonic() + float(delay), stream.record["stream"]))
        else:
            self.act(stream)

    def fire_timers(self) -> None:
        now = time.monotonic()
        due = [sid for when, sid in self.timers if when <= now]
        if not due:
            return
        self.timers = [(when, sid) for when, sid in self.timers if when > now]
        for stream_id in due:
            if stream_id in self.streams:
                self.act(self.streams[stream_id])
        self.flush()

    def act(self, stream: Stream) -> None:
        stream_id = stream.record["stream"]
        behaviour = stream.behaviour
        if self.streams.pop(stream_id, None) is not None:
            self.state.ended()
        if behaviour.get("close"):
            self.closing = True
            return
        if behaviour.get("reset"):
            code = "NO_ERROR" if behaviour["reset"] == "NO_ERROR" else "INTERNAL_ERROR"
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes[code])
            return
        method = stream.record["method"]
        if "answer" in behaviour:
            status, headers, body = canned(behaviour)
        else:
            complete = stream.record["complete"] and not behaviour.get("early")
            content_type = dict(stream.record["headers"]).get("content-type", "")
            status, headers, body = self.state.service_answer(
                method, stream.name, bytes(stream.record["body"]) if complete else None, content_type)
        self.send(stream_id, status, headers, body, method)
        if behaviour.get("early") == "reset":
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.NO_ERROR)

    def send(self, stream_id: int, status: int, headers: list, body: bytes, method: str) -> None:
        try:
            fields = [(":status", str(status))] + headers
            if method != "HEAD" and not any(name.lower() == "content-length" for name, _ in headers):
                fields.append(("content-length", str(len(body))))
            self.h2.send_headers(stream_id, fields, end_stream=method == "HEAD" or not body)
            if method != "HEAD" and body:
                self.h2.send_data(stream_id, body, end_stream=True)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            pass  # the client reset the stream meanwhile


# -- HTTP/1.1 -------------------------------------------------------------------


class ClientGone(Exception):
    """The client closed the connection, or the peer is stopping."""


class Http1Handler:
    """Serves one HTTP/1.1 connection's requests, one after the other, on a thread of its own."""

    def __init__(self, sock: ssl.SSLSocket, number: int, state: State):
        self.sock = sock
        self.number = number
        self.state = state
        self.pending = b""

    def serve(self) -> None:
        self.sock.settimeout(POLL_SECONDS)
        ordinal = 0
        try:
            while True:
                ordinal += 1
                if not self.serve_one(ordinal):
                    return
        except (ClientGone, OSError, ssl.SSLError, ValueError):
            return

    def serve_one(self, ordinal: int) -> bool:
        """Serves one request; returns whether the connection stays open."""
        head = self.read_head()
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = (lines[0].split(" ") + ["", ""])[:3]
        headers = [(name.strip(), value.strip()) for name, _, value in (line.partition(":") for line in lines[1:])]
        fields = {name.lower(): value for name, value in headers}
        name = object_name(path)
        record = new_record(self.number, "http/1.1", ordinal, method, path, headers)
        self.state.came(record)
        behaviour = self.state.behaviour_for(method, name)
        try:
            if behaviour.get("goaway"):
                return False  # closed before the body is read: nothing was processed
            if behaviour.get("hold"):
                self.hold()
                return False
            self.wait(behaviour.get("pause"))
            if behaviour.get("early"):
                self.wait(behaviour.get("delay"))
                status, answer_headers, body = (canned(behaviour) if "answer" in behaviour else
                                                self.state.service_answer(method, name, None, ""))
                self.send(status, answer_headers + [("Connection", "close")], body, method)
                self.sock.shutdown(socket.SHUT_WR)  # leaves TLS; what comes is dropped unread
                drain(self.sock, self.state)
                return False
            if fields.get("expect", "").lower() == "100-continue":
                self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.read_body(int(fields.get("content-length", "0")), record)
            with self.state.lock:
                record["complete"] = True
            self.wait(behaviour.get("delay"))
            if behaviour.get("reset"):
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
            if behaviour.get("close"):
                return False
            if "answer" in behaviour:
                status, answer_headers, body = canned(behaviour)
            else:
                status, answer_headers, body = self.state.service_answer(
                    method, name, bytes(record["body"]), fields.get("content-type", ""))
            self.send(status, answer_headers, body, method)
            return fields.get("connection", "").lower() != "close"
        finally:
            self.state.ended()

    def receive(self) -> bytes:
        while True:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                if self.state.stopping.is_set():
                    raise ClientGone()
                continue
            if not data:
                raise ClientGone()
            return data

    def read_head(self) -> bytes:
        while b"\r\n\r\n" not in self.pending:
            if len(self.pending) > MAX_HEAD_BYTES:
                raise ClientGone()
            self.pending += self.receive()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head

    def read_body(self, length: int, record: dict) -> None:
        while len(self.pending) < length:
            self.pending += self.receive()
            if len(self.pending) > MAX_BODY_BYTES:
                raise ClientGone()
        with self.state.lock:
            record["body"] += self.pending[:length]
        self.pending = self.pending[length:]

    def wait(self, delay) -> None:
        if delay and self.state.stopping.wait(float(delay)):
            raise ClientGone()

    def hold(self) -> None:
        """Reads nothing more, until the client goes or the peer stops."""
        poller = select.poll()
        poller.register(self.sock.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        while not self.state.stopping.is_set():
            if poller.poll(POLL_SECONDS * 1000):
                return

    def send(self, status: int, headers: list, body: bytes, method: str) -> None:
        if method != "HEAD" and not any(name.lower() == "content-length" for name, _ in headers):
            headers = headers + [("Content-Length", str(len(body)))]
        head = f"HTTP/1.1 {status} Peer\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
        self.sock.sendall(head.encode("latin-1") + (b"" if method == "HEAD" else body))


def drain(sock: socket.socket, state: State) -> None:
    """Reads and drops what the client still sends, for a bounded time and amount."""
    deadline = time.monotonic() + DRAIN_SECONDS
    dropped = 0
    while dropped < DRAIN_BYTES and time.monotonic() < deadline and not state.stopping.is_set():
        try:
            data = sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (OSError, ssl.SSLError):
            return
        if not data:
            return
        dropped += len(data)


# -- accepting ------------------------------------------------------------------


def accept(listener: socket.socket, context: ssl.SSLContext, state: State, threads: list) -> None:
    while not state.stopping.is_set():
        try:
            plain, _ = listener.accept()
        except OSError:
            return
        thread = threading.Thread(target=serve, args=(plain, context, state), daemon=True)
        thread.start()
        threads.append(thread)


def serve(plain: socket.socket, context: ssl.SSLContext, state: State) -> None:
    try:
        plain.settimeout(10)
        with context.wrap_socket(plain, server_side=True) as tls:
            protocol = tls.selected_alpn_protocol() or "http/1.1"
            with state.lock:
                state.protocols.append(protocol)
                number = len(state.protocols)
            handler = Http2Handler if protocol == "h2" else Http1Handler
            try:
                handler(tls, number, state).serve()
            finally:
                with state.lock:
                    state.closed.append({"connection": number, "at": time.monotonic()})
    except (OSError, ssl.SSLError):
        pass


def main() -> None:
    with open(sys.argv[1]) as file:
        config = json.load(file)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(config["cert"], config["key"])
    context.set_alpn_protocols(config.get("protocols", ["h2", "http/1.1"]))
    state = State(config)
    listener = socket.socket()
    if config.get("receive_buffer"):
        # Set before listening, so that every accepted connection offers a small window.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(config["receive_buffer"]))
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threads: list[threading.Thread] = []
    accepting = threading.Thread(target=accept, args=(listener, context, state, threads), daemon=True)
    accepting.start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()
    listener.close()
    deadline = time.monotonic() + STOP_WAIT_SECONDS
    for thread in list(threads):
        thread.join(max(0.0, deadline - time.monotonic()))
    state.stopping.set()
    for thread in list(threads):
        thread.join(1)
    print(json.dumps(state.report()), flush=True)


if __name__ == "__main__":
    main()
