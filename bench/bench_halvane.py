"""ComfyUI restart controller: the work around the HTTP requests, against the same class in plain Python.

The requests themselves (and the pauses) dominate any real call and cost the
same either way, so what is timed here is the set-up and a poll with no budget,
which sends nothing but logs its two lines: with a URL that carries user-info,
both lines mask it.
"""

from _harness import compare_twins, twins

from valdrix.comfyui.halvane import ComfyUIManager


class QuietLogger:
    def debug(self, fmt, *args):
        pass

    error = debug


def run():
    pair = twins("halvane")
    quiet = QuietLogger()
    url = "http://127.0.0.1:8188//"
    secret_url = "http://user:secret@engine:8188/"

    def row(name, make_call):
        return compare_twins(name, make_call, ComfyUIManager, pair, lambda module: module.ComfyUIManager,
                             number=20000)

    rows = [
        row("constructor, all arguments", lambda manager: lambda: manager(url, 5.5, 60, 2, quiet)),
        row("constructor, defaults", lambda manager: manager),
        row("wait_service_ready, no budget", lambda manager: manager(url, 5, 0, 2.0, quiet).wait_service_ready),
        row("wait_service_ready, no budget, URL with user-info",
            lambda manager: manager(secret_url, 5, 0, 2.0, quiet).wait_service_ready),
    ]
    return "halvane: ComfyUIManager", rows
