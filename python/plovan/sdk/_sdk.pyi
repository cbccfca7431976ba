"""Talk to a Plovan device hub over one WebSocket.

Build a :class:`Connection` from the hub's URL and six queues, call :func:`connect_websocket`,
then work only with the queues: put :class:`ClientMessage` objects (from :func:`request_message`
or :func:`text_message`) into ``request_queue``, and take what the hub sends from the others:

=================  ================================================================================
queue              what arrives
=================  ================================================================================
response_queue     :class:`Response` for every hub response and device command answer; ``None`` last
module_queue       :class:`Module` per described module, :class:`Plugin` per plugin; ``None`` last
data_queue         ``(module_urn, {field_urn: array | list[bytes]})`` per data update; ``None`` last
metadata_queue     :class:`Metadata` per metadata message
control_queue      nothing (kept for the caller)
=================  ================================================================================

Putting ``None`` into ``request_queue`` ends the connection. When the connection ends for any
reason, one ``None`` (the quit notice) arrives in ``response_queue``, ``module_queue`` and
``data_queue``, in that order.
"""
from typing import Any, Protocol, Sequence, TypedDict, Union, final

import numpy.typing as npt
from typing_extensions import Required, Self, TypeAlias, disjoint_base

# Types of values only: the module has no such attributes, so their names are private here. Import
# them for annotations only (under ``typing.TYPE_CHECKING`` or in quoted annotations).
_Bytes: TypeAlias = Union[bytes, bytearray, Sequence[int]]
_Column: TypeAlias = Union[npt.NDArray[Any], list[bytes]]
# One item of ``data_queue``: the module's URN and its columns by field URN (timestamps first).
_DataItem: TypeAlias = tuple[str, dict[str, _Column]]
# What ``Response.response_data`` holds for a device command answer, by the answer's kind: text
# answers (test_connection, success/failure, state, laser pattern, versions of a dongle or patch),
# bytes as ints, a float or int (disk space, counters), the record classes, the EEG metadata dict,
# or a ``ValueError`` instance for kinds without a Python form.
_ResponseData: TypeAlias = Union[
    str,
    int,
    float,
    list[int],
    dict[str, Any],
    TovaskSerialNumbers,
    _Version,
    _Versions,
    _TovaskVersion,
    _DigitalState,
    ValueError,
]

__all__ = [
    "Connection",
    "Response",
    "Request",
    "ClientMessage",
    "Field",
    "Subscription",
    "Module",
    "Plugin",
    "Metadata",
    "MetadataSubscription",
    "TovaskSerialNumbers",
    "text_message",
    "request_message",
    "connect_websocket",
    "deserialize_usb_meta",
    "test",
]

class _GetQueue(Protocol):
    def get(self) -> Any: ...

class _PutQueue(Protocol):
    def put(self, item: Any) -> Any: ...

@final
class Connection:
    """The hub's WebSocket URL (``ws://`` or ``http://`` only) and the six queues of a connection.

    The queues may be any objects with ``get()`` (request queue) and ``put(item)`` (the others),
    such as :class:`queue.Queue` or :class:`queue.SimpleQueue`.
    """

    def __new__(
        cls,
        url: str,
        request_queue: _GetQueue,
        response_queue: _PutQueue,
        control_queue: Any,
        module_queue: _PutQueue,
        data_queue: _PutQueue,
        metadata_queue: _PutQueue,
    ) -> Self: ...
    @property
    def url(self) -> str: ...
    @property
    def request_queue(self) -> _GetQueue: ...
    @property
    def response_queue(self) -> _PutQueue: ...
    @property
    def control_queue(self) -> Any: ...
    @property
    def module_queue(self) -> _PutQueue: ...
    @property
    def data_queue(self) -> _PutQueue: ...
    @property
    def metadata_queue(self) -> _PutQueue: ...

@final
class Response:
    """An answer to a request, or to a device command (then ``request_id`` holds the 16 bytes of
    the command's UUID and ``response_data`` the converted result)."""

    def __new__(
        cls,
        request_id: _Bytes,
        success: bool,
        urn: str | None = None,
        failure_reason: str | None = None,
        subs: dict[str, Sequence["Subscription"]] | None = None,
    ) -> Self: ...
    @property
    def request_id(self) -> list[int]:
        """The id of the request answered, one int per byte."""
    @property
    def success(self) -> bool: ...
    @property
    def urn(self) -> str | None:
        """A URN the hub returned (for example the module subscribed to)."""
    @property
    def failure_reason(self) -> str | None: ...
    @property
    def subs(self) -> dict[str, list["Subscription"]] | None:
        """Listed subscriptions (by key), devices (device URN -> []) or metadata subscriptions
        (one entry, key "", whose single Subscription lists the URNs in ``field_urns``)."""
    @property
    def response_data(self) -> _ResponseData | None:
        """The result of a device command: str, int, float, list[int], dict, a Version,
        Versions, TovaskVersion or DigitalState record, :class:`TovaskSerialNumbers`, or a
        ``ValueError`` instance for results without a Python form. ``None`` for hub responses."""

@final
class Request:
    """A request to the hub. ``method`` is one of leave, subscribe, unsubscribe, join,
    virtualsubscribe, listsubscriptions, listdevices, metadatasubscribe, listmetadata (any case).
    The body sent is taken from ``urn``, else ``sub``, else ``meta``."""

    def __new__(
        cls,
        request_id: _Bytes,
        method: str,
        urn: str | None = None,
        sub: "Subscription | None" = None,
        meta: "MetadataSubscription | None" = None,
    ) -> Self: ...
    @property
    def request_id(self) -> list[int]: ...
    @property
    def method(self) -> str:
        """The method's name, for example ``ListDevices``."""
    @property
    def urn(self) -> str | None: ...
    @property
    def sub(self) -> "Subscription | None": ...

@final
class ClientMessage:
    """What goes into ``request_queue``: a request or a JSON command text. Made only by
    :func:`request_message` and :func:`text_message`."""

@disjoint_base
class Field:
    """A typed field of a module. ``dtype`` describes its values: ``Bytes``, ``Number(Float)``,
    ``Tensor(Double, [2, 3])``, ..."""

    def __new__(cls, urn: str, name: str, units: str, dtype: str) -> Self: ...
    @property
    def urn(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def units(self) -> str: ...
    @property
    def dtype(self) -> str: ...

@final
class Subscription:
    """A subscription to fields of a module (all of them when ``field_urns`` is empty) at a rate
    given in microseconds."""

    def __new__(cls, urn: str, rate_us: int, field_urns: Sequence[str], pre_subscribe: bool) -> Self: ...
    @property
    def urn(self) -> str: ...
    @property
    def rate_us(self) -> int: ...
    @property
    def field_urns(self) -> list[str]: ...

@disjoint_base
class Module:
    """A module of a device: its URN, its device's URN, its rate in microseconds and its fields."""

    def __new__(cls, urn: str, device_urn: str, rate_us: int, fields: Sequence[Field]) -> Self: ...
    @property
    def urn(self) -> str: ...
    @property
    def device_urn(self) -> str: ...
    @property
    def rate_us(self) -> int: ...
    @property
    def fields(self) -> list[Field]:
        """New Field objects on every read."""

@final
class Plugin:
    """A plugin the hub runs: its URN, its configuration text, its fields and its device's URN."""

    @property
    def urn(self) -> str: ...
    @property
    def config(self) -> str: ...
    @property
    def fields(self) -> list[Field]: ...
    @property
    def device_urn(self) -> str: ...

@disjoint_base
class Metadata:
    """A metadata message about a module: its media type and the raw payload."""

    @property
    def urn(self) -> str: ...
    @property
    def mime_type(self) -> str: ...
    @property
    def msg(self) -> list[int]:
        """The payload, one int per byte."""

@final
class MetadataSubscription:
    """A subscription to a module's metadata."""

    def __new__(cls, urn: str) -> Self: ...
    @property
    def urn(self) -> str: ...

@final
class TovaskSerialNumbers:
    """Serial numbers of a hub, its followers, its modules and their ASICs."""

    @property
    def hub_serial_number(self) -> str: ...
    @property
    def follower_serial_numbers(self) -> list[str]: ...
    @property
    def module_serial_numbers(self) -> list[str]: ...
    @property
    def asic_serial_numbers(self) -> list[list[int]]: ...

@final
class _Version:
    """A version record (runtime name ``Version``; the module has no such attribute: it arrives in
    ``Response.response_data`` and in :class:`_Versions`)."""

    @property
    def id(self) -> int: ...
    @property
    def version(self) -> str: ...
    @property
    def commit_hash(self) -> str: ...
    @property
    def serial_number(self) -> str: ...

@final
class _Versions:
    """The versions of a hub, its followers and its modules (runtime name ``Versions``; no module
    attribute)."""

    @property
    def hub_version(self) -> _Version: ...
    @property
    def follower_versions(self) -> dict[int, _Version]: ...
    @property
    def module_versions(self) -> dict[int, _Version]: ...

@final
class _TovaskVersion:
    """A firmware version; ``str()`` shows major, minor, patch and the commit hash (runtime name
    ``TovaskVersion``; no module attribute)."""

@final
class _DigitalState:
    """Digital lines and their mask (runtime name ``DigitalState``; no module attribute)."""

    @property
    def digital_data(self) -> int: ...
    @property
    def digital_mask(self) -> int: ...

def text_message(msg: str) -> ClientMessage:
    """Wraps a JSON command text, sent unchanged as one text frame."""

def request_message(msg: Request) -> ClientMessage:
    """Validates the request's URNs and builds the message. Raises ValueError for a bad URN."""

def connect_websocket(connection: Connection) -> None:
    """Starts the connection's threads and returns at once; the outcome shows in the queues."""

class _UsbMeta(TypedDict, total=False):
    """A decoded USB metadata message; ``additional`` only when the message carries it."""

    state: Required[str]
    additional: dict[str, str]

def deserialize_usb_meta(msg: _Bytes) -> _UsbMeta:
    """Decodes a USB metadata message into ``{"state": str, "additional": {str: str}}``
    (``additional`` only when present). Raises ValueError when the bytes are not one."""

def test() -> None:
    """Checks that the module loads and that its GIL handling works."""
