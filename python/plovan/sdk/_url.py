"""Why a hub URL cannot be dialled: the rules the native session applies, with reasons."""
from __future__ import annotations

from typing import Optional


def url_problem(url: str) -> Optional[str]:
    """None when the session can dial `url`, otherwise what is wrong with it."""
    if not isinstance(url, str):
        return f"the URL must be a str, not {type(url).__name__}"
    if any(ord(c) <= 0x20 or ord(c) == 0x7F for c in url):
        return "it contains spaces or control characters"
    scheme, sep, rest = url.partition("://")
    if not sep:
        return "it has no scheme (expected ws://host[:port][/path])"
    if scheme.lower() in ("wss", "https"):
        return f"{scheme}:// (TLS) is not supported; use ws:// or http://"
    if scheme.lower() not in ("ws", "http"):
        return f"the scheme {scheme!r} is not supported; use ws:// or http://"
    if "#" in rest:
        return "it has a fragment (#...)"
    end = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
    authority = rest[:end]
    if authority.startswith("["):
        close = authority.find("]")
        if close <= 1:
            return "the IPv6 address in brackets is malformed"
        if any(c not in "0123456789abcdefABCDEF:." for c in authority[1:close]):
            return "the IPv6 address in brackets is malformed"
        after = authority[close + 1:]
        if after and not after.startswith(":"):
            return "unexpected text after the IPv6 address"
        port = after[1:] if after else ""
    else:
        name, colon, port = authority.partition(":")
        if not name:
            return "it has no host"
        if "@" in name:
            return "user information (user@host) is not supported"
        if any(c in "[]@:" for c in name):
            return "the host name is malformed"
    if port and not (len(port) <= 5 and all(c in "0123456789" for c in port) and 1 <= int(port) <= 65535):
        return f"the port {port!r} is not a number from 1 to 65535"
    return None
