"""Multipart/form-data bodies (RFC 7578, RFC 2046), as the plain upload routes take them:
the file part and the cacheControl field, found by positions in the body's file."""

import dataclasses
import hashlib
import re
from typing import BinaryIO, Iterator

from .answers import form_error
from .http1 import BodyFile, FORBIDDEN_IN_VALUE, HEADER_LINE, Request, TOKEN

DEFAULT_CACHE_SECONDS = "3600"
BOUNDARY = re.compile(r"[0-9A-Za-z'()+_,./:=? -]{0,69}[0-9A-Za-z'()+_,./:=?-]")


@dataclasses.dataclass
class UploadForm:
    body: BodyFile
    content_start: int  # the file's content lies from here to content_end in the body
    content_end: int
    media_type: str
    cache_seconds: str

    @property
    def size(self) -> int:
        return self.content_end - self.content_start

    def copy_content(self, out: BinaryIO, also=None) -> str:
        """Copies the file's content to out, and to `also` when given (a digest); returns
        its MD5 in hex."""
        digest = hashlib.md5()

        class Digesting:
            def write(self, piece: bytes) -> None:
                digest.update(piece)
                out.write(piece)
                if also is not None:
                    also.write(piece)

        self.body.copy(self.content_start, self.content_end, Digesting())
        return digest.hexdigest()


def parse_parameters(value: str) -> tuple[str, dict[str, str]]:
    """Splits 'main; a=b; c="d"' into ("main", {"a": "b", "c": "d"}), parameter names in lower case.

    A quoted value runs to the next double quote: form clients percent-encode quotes in
    file names rather than escape them, and a backslash stays a backslash."""
    main, _, rest = value.partition(";")
    main = main.strip(" \t")
    if not re.fullmatch(rf"{TOKEN}(/{TOKEN})?", main):
        raise form_error(f"cannot read {value!r}")
    parameters: dict[str, str] = {}
    position = skip_blanks(rest, 0)
    while position < len(rest):
        name, position = read_parameter_name(rest, position, value)
        text, position = read_parameter_value(rest, position, value)
        if name in parameters:
            raise form_error(f"the parameter {name} is given twice in {value!r}")
        parameters[name] = text
        position = skip_blanks(rest, position)
        if position < len(rest):
            if rest[position] != ";":
                raise form_error(f"expected ';' in {value!r}")
            position = skip_blanks(rest, position + 1)
    return main, parameters


def skip_blanks(text: str, position: int) -> int:
    while position < len(text) and text[position] in " \t":
        position += 1
    return position


def read_parameter_name(text: str, position: int, whole: str) -> tuple[str, int]:
    match = re.compile(TOKEN).match(text, position)
    if not match or text[match.end() : match.end() + 1] != "=":
        raise form_error(f"malformed parameter in {whole!r}")
    return match[0].lower(), match.end() + 1


def read_parameter_value(text: str, position: int, whole: str) -> tuple[str, int]:
    if text[position : position + 1] == '"':
        close = text.find('"', position + 1)
        if close < 0:
            raise form_error(f"unterminated quoted string in {whole!r}")
        return text[position + 1 : close], close + 1
    match = re.compile(TOKEN).match(text, position)
    if not match:
        raise form_error(f"malformed parameter value in {whole!r}")
    return match[0], match.end()


def form_boundary(request: Request) -> bytes:
    content_type = request.single("content-type")
    if content_type is None:
        raise form_error("the request has no Content-Type")
    media_type, parameters = parse_parameters(content_type)
    if media_type.lower() != "multipart/form-data":
        raise form_error(f"expected multipart/form-data, not {media_type}")
    boundary = parameters.get("boundary")
    if boundary is None or not BOUNDARY.fullmatch(boundary):
        raise form_error("the Content-Type has no valid boundary")
    return boundary.encode("ascii")


def multipart_parts(body: BodyFile, boundary: bytes) -> Iterator[tuple[int, int, int, int]]:
    """Yields where each part's header block and content lie: (header start, header end,
    content start, content end). Only positions are kept, so any number of parts of any
    size is read in bounded memory."""
    dash_boundary = b"--" + boundary
    delimiter = b"\r\n" + dash_boundary
    if body.startswith(dash_boundary, 0):
        position = len(dash_boundary)
    else:
        found = body.find(delimiter, 0)
        if found < 0:
            raise form_error("no boundary line")
        position = found + len(delimiter)
    while not body.startswith(b"--", position):
        position = body.skip_blanks(position)
        if not body.startswith(b"\r\n", position):
            raise form_error("a boundary line does not end with CRLF")
        end = body.find(delimiter, position + 2)
        if end < 0:
            raise form_error("no closing boundary line")
        yield part_extent(body, position + 2, end)
        position = end + len(delimiter)


def part_extent(body: BodyFile, start: int, end: int) -> tuple[int, int, int, int]:
    if body.startswith(b"\r\n", start):
        return start, start, start + 2, max(start + 2, end)
    head_end = body.find(b"\r\n\r\n", start, end)
    if head_end < 0:
        raise form_error("a part has no empty line after its headers")
    return start, head_end, head_end + 4, end


def parse_part_headers(raw: bytes) -> dict[str, str]:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise form_error("a part's headers are not UTF-8") from None
    headers: dict[str, str] = {}
    for line in text.split("\r\n") if text else []:
        match = HEADER_LINE.fullmatch(line)
        if not match or FORBIDDEN_IN_VALUE.search(match[2]):
            raise form_error(f"malformed part header {line!r}")
        name = match[1].lower()
        if name in headers:
            raise form_error(f"a part has two {name} headers")
        headers[name] = match[2]
    return headers


def read_form(request: Request) -> UploadForm:
    """Finds the file part (the part with a filename, whatever its field name) and cacheControl."""
    boundary = form_boundary(request)
    body = request.body
    # A first pass only checks the framing, so that a malformed body is refused the same way
    # whatever its parts hold; the second looks into the parts.
    for _ in multipart_parts(body, boundary):
        pass
    upload: UploadForm | None = None
    cache_seconds: str | None = None
    for header_start, header_end, content_start, content_end in multipart_parts(body, boundary):
        headers = parse_part_headers(body.read_small(header_start, header_end, "a part's header block"))
        if "content-disposition" not in headers:
            raise form_error("a part has no content-disposition")
        disposition, parameters = parse_parameters(headers["content-disposition"])
        if disposition.lower() != "form-data":
            raise form_error(f"a part is {disposition}, not form-data")
        if "filename" in parameters:
            if upload is not None:
                raise form_error("the body holds more than one file")
            # RFC 7578 section 4.4: a part without a content-type is text/plain.
            media_type = headers.get("content-type", "text/plain")
            upload = UploadForm(body, content_start, content_end, media_type, DEFAULT_CACHE_SECONDS)
        elif "name" not in parameters:
            raise form_error("a form field has no name")
        elif parameters["name"] == "cacheControl":
            if cache_seconds is not None:
                raise form_error("cacheControl is given twice")
            cache_seconds = field_text(body.read_small(content_start, content_end, "the cacheControl field"))
    if upload is None:
        raise form_error("the body holds no file")
    if cache_seconds is not None:
        upload.cache_seconds = cache_seconds
    return upload


def field_text(content: bytes) -> str:
    try:
        return content.decode("utf-8")
    except UnicodeDecodeError:
        raise form_error("a form field is not UTF-8") from None
