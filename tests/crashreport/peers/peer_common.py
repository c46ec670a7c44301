"""Shared by the test peers: a peer ends by itself when the test program that started it is
gone (a test that crashed cannot stop it)."""
import os
import threading
import time


def end_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
