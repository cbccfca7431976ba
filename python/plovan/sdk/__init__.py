"""Python access to a Plovan device hub over one WebSocket.

The native module ``plovan.sdk._sdk`` does the work: it decodes the hub's binary protocol and
JSON command answers on its own threads and hands data to Python queues as NumPy arrays.
"""

__version__ = "0.1.0"
