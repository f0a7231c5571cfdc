"""An HTTPS peer on 127.0.0.1 that speaks HTTP/2 only (ALPN "h2"), for the tests of dorvs's
parallel requests. It needs the h2 package (Debian's python3-h2), so the tests run it as a
process of its own under the system's Python:

    /usr/bin/python3 h2_peer.py CONFIG.json

CONFIG holds the certificate and key to serve, the objects the peer holds at the start
({"existing": {name: base64 content}}) and what to do for some objects ({"paths": {name:
behaviour}}), where a behaviour is one of
    {"hold": true}       never take that stream's body past the first flow-control window
                         (no WINDOW_UPDATE for the stream), so its upload cannot finish;
    {"answer": {"status": 200, "headers": [[name, value]], "body_b64": "..."}}
                         answer every request for it so, once its body is in, storing nothing;
    {"reset": true}      reset its stream (INTERNAL_ERROR) once its body is in;
    {"delay": seconds}   answer as the service would, that much later.
Any other request is answered as the storage service does: a POST of an object that is
there already gets 400 {"statusCode":"409","error":"Duplicate",...}; another POST or a PUT
stores the file of its multipart body and gets 200 {"Key":"dorv/<name>"}; a HEAD gets 200
with the object's size and MD5 ETag, or 400 when there is none.

The peer prints one JSON line when it is ready ({"port": N}). When its standard input ends
it stops taking connections, waits up to 10 s for the clients to close theirs, prints what
it saw as one JSON line and exits: the connections, the most requests it held open at once
(come, and neither answered nor reset), every request (connection, stream, method, path,
headers in order, body, whether it came whole), every RST_STREAM it received and the
objects it holds (each file's bytes, only from bodies that came whole).
"""

import base64
import hashlib
import json
import socket
import ssl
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


class State:
    """What every connection shares: the objects, the behaviours and the record."""

    def __init__(self, config: dict):
        self.lock = threading.Lock()
        self.objects = {name: base64.b64decode(data) for name, data in config.get("existing", {}).items()}
        self.behaviours = config.get("paths", {})
        self.connections = 0
        self.open_streams = 0  # requests that came and are not yet answered or reset
        self.most_open_streams = 0
        self.requests: list[dict] = []
        self.resets: list[dict] = []
        self.stopping = threading.Event()

    def report(self) -> dict:
        with self.lock:
            return {
                "connections": self.connections,
                "most_open_streams": self.most_open_streams,
                "requests": [
                    {**{key: value for key, value in request.items() if key != "body"},
                     "body_b64": base64.b64encode(bytes(request["body"])).decode()}
                    for request in self.requests
                ],
                "resets": list(self.resets),
                "objects": {name: base64.b64encode(data).decode() for name, data in sorted(self.objects.items())},
            }


class Stream:
    def __init__(self, record: dict, name: str, behaviour: dict):
        self.record = record
        self.name = name
        self.behaviour = behaviour


class ConnectionHandler:
    """Serves one connection's streams, on a thread of its own."""

    def __init__(self, sock: ssl.SSLSocket, number: int, state: State):
        self.sock = sock
        self.number = number
        self.state = state
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.streams: dict[int, Stream] = {}
        self.timers: list[tuple[float, int]] = []  # (when, stream) of delayed answers

    def serve(self) -> None:
        self.h2.initiate_connection()
        self.h2.increment_flow_control_window(CONNECTION_WINDOW - 65535)
        self.flush()
        self.sock.settimeout(POLL_SECONDS)
        while True:
            self.fire_timers()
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
            headers = [(name.decode("latin-1"), value.decode("latin-1")) for name, value in event.headers]
            fields = dict(headers)
            path = fields.get(":path", "")
            name = urllib.parse.unquote(path.partition("?")[0].removeprefix(OBJECT_PREFIX))
            record = {
                "connection": self.number,
                "stream": event.stream_id,
                "method": fields.get(":method", ""),
                "path": path,
                "headers": [list(pair) for pair in headers],
                "body": bytearray(),
                "complete": False,
            }
            with self.state.lock:
                self.state.requests.append(record)
                self.state.open_streams += 1
                self.state.most_open_streams = max(self.state.most_open_streams, self.state.open_streams)
                behaviour = self.state.behaviours.get(name, {})
            self.streams[event.stream_id] = Stream(record, name, behaviour)
            if event.stream_ended is not None:
                self.body_ended(event.stream_id)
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
                with self.state.lock:
                    self.state.open_streams -= 1
            if event.remote_reset:
                with self.state.lock:
                    self.state.resets.append({
                        "connection": self.number,
                        "stream": event.stream_id,
                        "path": stream.record["path"] if stream else "",
                        "error_code": int(event.error_code),
                    })
            self.timers = [(when, sid) for when, sid in self.timers if sid != event.stream_id]

    def acknowledge(self, event) -> None:
        try:
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        except h2.exceptions.StreamClosedError:
            self.h2.increment_flow_control_window(event.flow_controlled_length)

    def body_ended(self, stream_id: int) -> None:
        stream = self.streams.get(stream_id)
        if stream is None or stream.record["complete"]:
            return
        with self.state.lock:
            stream.record["complete"] = True
        delay = stream.behaviour.get("delay")
        if delay:
            self.timers.append((time.monotonic() + float(delay), stream_id))
        else:
            self.answer(stream)

    def fire_timers(self) -> None:
        now = time.monotonic()
        due = [sid for when, sid in self.timers if when <= now]
        if not due:
            return
        self.timers = [(when, sid) for when, sid in self.timers if when > now]
        for stream_id in due:
            if stream_id in self.streams:
                self.answer(self.streams[stream_id])
        self.flush()

    def answer(self, stream: Stream) -> None:
        stream_id = stream.record["stream"]
        behaviour = stream.behaviour
        if self.streams.pop(stream_id, None) is not None:
            with self.state.lock:
                self.state.open_streams -= 1
        if behaviour.get("reset"):
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
            return
        if "answer" in behaviour:
            canned = behaviour["answer"]
            body = base64.b64decode(canned.get("body_b64", ""))
            headers = [tuple(pair) for pair in canned.get("headers", [])]
            self.send(stream_id, int(canned.get("status", 200)), headers, body, stream.record["method"])
            return
        status, headers, body = self.service_answer(stream)
        self.send(stream_id, status, headers, body, stream.record["method"])

    def service_answer(self, stream: Stream) -> tuple[int, list, bytes]:
        record = stream.record
        json_type = [("content-type", "application/json")]
        with self.state.lock:
            held = self.state.objects.get(stream.name)
            if record["method"] == "HEAD":
                if held is None:
                    return 400, json_type, NOT_FOUND
                return 200, [("etag", '"%s"' % hashlib.md5(held).hexdigest()), ("content-length", str(len(held)))], b""
            if record["method"] == "POST" and held is not None:
                return 400, json_type, DUPLICATE
            if record["method"] not in ("POST", "PUT"):
                return 400, json_type, NOT_FOUND
            content_type = dict(record["headers"]).get("content-type", "")
            self.state.objects[stream.name] = file_of_form(bytes(record["body"]), content_type)
        return 200, json_type, json.dumps({"Key": f"dorv/{stream.name}"}).encode()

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


def accept(listener: socket.socket, context: ssl.SSLContext, state: State, threads: list) -> None:
    while not state.stopping.is_set():
        try:
            plain, _ = listener.accept()
        except OSError:
            return
        with state.lock:
            state.connections += 1
            number = state.connections
        thread = threading.Thread(target=serve, args=(plain, context, number, state), daemon=True)
        thread.start()
        threads.append(thread)


def serve(plain: socket.socket, context: ssl.SSLContext, number: int, state: State) -> None:
    try:
        plain.settimeout(10)
        with context.wrap_socket(plain, server_side=True) as tls:
            if tls.selected_alpn_protocol() != "h2":
                return  # HTTP/2 only
            ConnectionHandler(tls, number, state).serve()
    except (OSError, ssl.SSLError):
        pass


def main() -> None:
    with open(sys.argv[1]) as file:
        config = json.load(file)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(config["cert"], config["key"])
    context.set_alpn_protocols(["h2"])
    state = State(config)
    listener = socket.socket()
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
