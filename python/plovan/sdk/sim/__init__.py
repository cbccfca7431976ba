"""The hub's side of the protocol, in pure Python, for tests, benchmarks and demos: the simulated
hub (`hub`, run as ``python -m plovan.sdk.simhub``), the hub's binary records (`wire`) and raw
WebSocket frames (`frames`). Nothing of the client imports it."""
