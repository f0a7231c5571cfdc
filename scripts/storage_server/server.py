"""The server: one thread per connection, each answering its requests in turn."""

import dataclasses
import itertools
import socketserver
import ssl
import threading
from pathlib import Path
from typing import NamedTuple

from .admission import admission_refusal, has_key
from .answers import ConnectionClosed, HeadTooSlow, ProtocolError, error_answer
from .control import CONTROL_PREFIX, ControlState
from .etags import EtagSetting
from .faults import BodyPlan, send_canned
from .http1 import CHUNK_BYTES, Channel, Request, close_unread, read_request_head, receive_body, send_answer
from .log import log
from .resumable import Exchange, answer_resumable, resumable_methods
from .routes import answer_storage_request
from .slots import Gate, Slots
from .store import ObjectStore
from .uploads import Uploads

LOOPBACK = "127.0.0.1"


@dataclasses.dataclass
class ServerState:
    key: bytes
    store: ObjectStore
    incoming: Path  # where request bodies are written as they arrive
    tls: ssl.SSLContext
    control: ControlState | None
    uploads: Uploads
    etags: EtagSetting = dataclasses.field(default_factory=lambda: EtagSetting(False))
    origin: str = ""  # https://127.0.0.1:{port}, once the port is known


def serve_connection(channel: Channel, state: ServerState) -> None:
    """Answers the requests of one connection in turn until either side closes it."""
    while True:
        try:
            request = read_request_head(channel)
        except ProtocolError as error:
            note_unreadable_request(channel, state, error)
            send_answer(channel, error_answer(error))
            close_unread(channel)
            return
        if request is None or not answer_request(channel, request, state):
            return


def note_unreadable_request(channel: Channel, state: ServerState, error: ProtocolError) -> None:
    log(f"#{channel.number} unreadable request: {error.message}")
    if state.control is not None:
        words = error.head.decode("latin-1").split("\r\n")[0].split(" ")
        method, target = (words + ["", ""])[:2]
        state.control.take(channel.number, error.head, method, target, keyed=False)


def answer_request(channel: Channel, request: Request, state: ServerState) -> bool:
    """Answers one request whose head is read; returns whether the connection stays open."""
    control_route = state.control is not None and request.path.startswith(CONTROL_PREFIX)
    # Only the key moves a connection out of the head slots; none is left without it.
    keyed = has_key(request, state.key)
    if keyed and not channel.gate.admit():
        log(f"#{request.connection} {request.method} {request.target} -> closed: no slot came free in time")
        return False
    record, canned = None, None
    if state.control is not None and not control_route:
        record, canned = state.control.take(request.connection, request.head, request.method, request.target, keyed)
    refusal = None if canned is not None else admission_refusal(request, state)
    if refusal is not None:
        log(f"#{request.connection} {request.method} {request.target} -> 400 ({refusal.status_code}), body left unread")
        send_answer(channel, error_answer(refusal, close=True), head_only=request.method == "HEAD")
        close_unread(channel)
        return False
    if canned is None and not control_route and resumable_methods(request.path):
        return answer_resumable_request(Exchange(request, channel, state, record))
    plan = BodyPlan()
    if record is not None and canned is None:
        plan = state.control.plan_body(request.method, request.target, 0, request.length)
    if request.expects_continue and request.length:
        channel.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    with receive_body(channel.reader, request.length, state.incoming, plan.cut) as body:
        request.body = body
        if record is not None:
            state.control.keep_body(record, body)
        if not body.whole:
            ended = f"the body ended after {body.size} bytes"
            log(f"#{request.connection} {request.method} {request.target} -> closed: {ended}")
            return False
        if canned is not None:
            log(f"#{request.connection} {request.method} {request.target} -> canned {canned.drop or canned.status}")
            return send_canned(channel, canned) and not request.wants_close()
        if control_route:
            answer = state.control.answer(request)
        else:
            answer = answer_storage_request(request, state)
            log(f"#{request.connection} {request.method} {request.target} -> {answer.status}")
        send_answer(channel, answer, head_only=request.method == "HEAD")
    return not (answer.close or request.wants_close())


def answer_resumable_request(exchange: Exchange) -> bool:
    """Answers a request to the resumable routes, which read the body themselves; returns
    whether the connection stays open."""
    channel, request = exchange.channel, exchange.request
    answer = answer_resumable(exchange)
    if answer is None:
        log(f"#{request.connection} {request.method} {request.target} -> closed: the body ended early")
        return False
    log(f"#{request.connection} {request.method} {request.target} -> {answer.status}")
    send_answer(channel, answer, head_only=request.method == "HEAD")
    if answer.close:
        close_unread(channel)
        return False
    return not request.wants_close()


class Peer(NamedTuple):
    address: tuple
    number: int


class ConnectionHandler(socketserver.BaseRequestHandler):
    def handle(self) -> None:
        server: StorageServer = self.server
        number = self.client_address.number
        gate = Gate(server.slots, number, server.idle_seconds, server.head_seconds)
        # The TLS handshake has the head time, like the request head that follows it.
        self.request.settimeout(min(server.idle_seconds, server.head_seconds))
        try:
            with server.state.tls.wrap_socket(self.request, server_side=True) as tls:
                tls.settimeout(server.idle_seconds)  # every later read and write
                with tls.makefile("rb", buffering=CHUNK_BYTES) as reader:
                    serve_connection(Channel(tls, reader, number, gate), server.state)
        except ssl.SSLError as error:
            log(f"#{number} TLS failure: {error.reason or error}")
        except HeadTooSlow:
            log(f"#{number} closed: its request head took longer than {server.head_seconds:g} s")
        except (ConnectionClosed, OSError):
            pass  # the client went away or stayed idle too long
        finally:
            gate.leave()


class StorageServer(socketserver.ThreadingTCPServer):
    """Serves each connection on its own thread, in the slots that `Slots` keeps: every
    connection is accepted, and one that passed the key check waits for a served slot."""

    daemon_threads = True
    block_on_close = False  # a stop does not wait for idle connections
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port: int, state: ServerState, idle_seconds: float, head_seconds: float):
        self.state = state
        self.idle_seconds = idle_seconds
        self.head_seconds = head_seconds
        self._connection_numbers = itertools.count(1)
        self._stopping = threading.Event()
        self.slots = Slots(self._stopping)
        super().__init__((LOOPBACK, port), ConnectionHandler)

    def get_request(self):
        # Runs on the accepting thread only, so connections are numbered, and take head
        # slots, in the order accepted.
        sock, address = super().get_request()
        number = next(self._connection_numbers)
        self.slots.arrive(number, sock)
        return sock, Peer(address, number)

    def handle_error(self, request, client_address) -> None:
        # A connection that failed before its thread ran; its head slot goes with it.
        self.slots.leave_heads(client_address.number)
        super().handle_error(request, client_address)

    def shutdown(self) -> None:
        self._stopping.set()
        super().shutdown()
