#!/usr/bin/env python3
"""The stand-in update server of tests/support on a fixed port: stand_in.py PORT [its options...]

The application build has its update base URL fixed at build time, so the stand-in must listen on
that URL's port. The stand-in itself binds a system-chosen port; this wrapper makes its HTTPS
listener (not the control listener) bind PORT instead, and otherwise runs it unchanged.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import update_server  # noqa: E402


def main():
    port = int(sys.argv.pop(1))

    class FixedPortServer(update_server.Server):
        def __init__(self, address, handler, *args, **kwargs):
            if handler is update_server.UpdateHandler:
                address = (address[0], port)
            super().__init__(address, handler, *args, **kwargs)

    update_server.Server = FixedPortServer
    update_server.main()


if __name__ == "__main__":
    main()
