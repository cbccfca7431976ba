"""The simulated hub, by the name users run and import it under (its code is plovan.sdk.sim.hub).

    python -m plovan.sdk.simhub [--port 8765] [--devices 1] [--rate 1000] ...   (--help for all)

    from plovan.sdk.simhub import BackgroundHub
    with BackgroundHub() as hub:
        ...  # hub.url
"""
from __future__ import annotations

import sys

from plovan.sdk.sim.hub import BackgroundHub, HubClock, SimHub, SimModule, main

__all__ = ["BackgroundHub", "HubClock", "SimHub", "SimModule", "main"]

if __name__ == "__main__":
    sys.exit(main())
