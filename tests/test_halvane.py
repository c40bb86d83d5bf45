"""valdrix.comfyui.halvane: restart orders and readiness polls against a real HTTP server."""

import contextlib
import decimal
import importlib.util
import inspect
import logging
import pathlib
import signal
import sys
import threading
import time
import types
import typing

import pytest
import requests

from valdrix.comfyui import halvane
from valdrix.comfyui.halvane import ComfyUIManager

_STUB_PATH = pathlib.Path(__file__).resolve().parent / "engine_stub.py"
_spec = importlib.util.spec_from_file_location("engine_stub", _STUB_PATH)
engine_stub = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(engine_stub)
EngineStub, refused_port = engine_stub.EngineStub, engine_stub.refused_port

DEFAULT_URL = "http://127.0.0.1:8188"
CALLED = "%s 调用重启接口 url=%s"
ACCEPTED = "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s"
CONNECTION_ERROR = "%s 连接异常：%s url=%s"
REBOOT_FAILED = "%s 发起重启请求异常: %s url=%s"
POLL_START = "%s 开始轮询 %s，最长等待 %ss"
READY = "%s 服务已恢复正常，状态码200"
BAD_STATUS = "%s 接口返回异常状态码 %s，继续等待..."
NOT_LISTENING = " 服务未启动/连接拒绝，等待中..."
TIMED_OUT = "%s 超时 %ss，服务未恢复"
CYCLE_DONE = "%s 重启完成，服务正常可用"
CYCLE_FAILED = "%s 重启后超时未恢复"


class RecordingLogger:
    """Keeps every call's level, format and separate values."""

    def __init__(self, fail_debug_times=0):
        self.calls = []
        self.fail_debug_times = fail_debug_times

    def debug(self, fmt, *args):
        self.calls.append(("debug", fmt, args))
        if self.fail_debug_times:
            self.fail_debug_times -= 1
            raise RuntimeError("logger broke")

    def error(self, fmt, *args):
        self.calls.append(("error", fmt, args))

    def formats(self):
        return [(level, fmt) for level, fmt, _ in self.calls]


class SleepRecorder:
    """Stands in for the time module: real clock and real pauses, each pause noted."""

    def __init__(self):
        self.pauses = []

    time = staticmethod(time.time)

    def sleep(self, seconds):
        self.pauses.append(seconds)
        time.sleep(seconds)


class SteppedClock:
    """A clock that only moves when paused, so budgets can be checked to the tick."""

    def __init__(self):
        self.now, self.pauses = 1000.0, []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds


class RequestsThrough:
    """Stands in for the requests module: each call noted, then made with requests itself."""

    def __init__(self, status_code=None, exceptions=requests.exceptions):
        self.calls, self.status_code, self.exceptions = [], status_code, exceptions

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        response = requests.get(*args, **kwargs)
        if self.status_code is not None:
            response.status_code = self.status_code
        return response


@pytest.fixture
def engine():
    stubs = []

    def start(**settings):
        stubs.append(EngineStub(**settings).start())
        return stubs[-1]

    yield start
    for stub in stubs:
        stub.stop()


def manager_for(base_url, *, timeout=0.3, max_wait=0.6, poll_interval=0.05):
    manager = ComfyUIManager(base_url, logger=RecordingLogger())
    manager.timeout, manager.max_wait, manager.poll_interval = timeout, max_wait, poll_interval
    return manager


def refused_url():
    return f"http://127.0.0.1:{refused_port()}"


@contextlib.contextmanager
def interrupted_after(seconds):
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# --- module, class and constructor ------------------------------------------------


def test_module_names_and_class_shape():
    assert [n for n in vars(halvane) if not n.startswith("__")] == [
        "time", "logging", "requests", "Optional", "ComfyUIManager"]
    assert (halvane.time, halvane.logging, halvane.requests) == (time, logging, requests)
    assert halvane.Optional is typing.Optional
    assert ComfyUIManager.__bases__ == (object,) and ComfyUIManager.__module__ == "valdrix.comfyui.halvane"
    assert [n for n in vars(ComfyUIManager) if not n.startswith("__")] == [
        "trigger_reboot", "wait_service_ready", "run_reboot_and_wait"]
    for line in ("ComfyUI 服务管理工具", "调用 reboot 接口发起服务重启", "轮询 system_stats 接口等待服务恢复",
                 "完整流程：重启 + 等待恢复"):
        assert line in ComfyUIManager.__doc__
    assert ComfyUIManager.__init__.__doc__ is None
    assert ComfyUIManager.trigger_reboot.__doc__ == "发起重启请求，无返回值；远程断开视为下发成功"
    assert ComfyUIManager.wait_service_ready.__doc__ == "轮询检测服务是否恢复，60秒超时"
    assert ComfyUIManager.run_reboot_and_wait.__doc__ == "完整流程：发起重启 + 等待恢复"
    assert str(inspect.signature(ComfyUIManager.__init__)) == (
        "(self, base_url: 'str' = 'http://127.0.0.1:8188', timeout: 'int' = 5, max_wait_seconds: 'int' = 60, "
        "poll_interval: 'float' = 2.0, logger: 'Optional[logging.Logger]' = None)")
    assert ComfyUIManager.trigger_reboot.__annotations__ == {"return": "None"}
    assert ComfyUIManager.wait_service_ready.__annotations__ == {"return": "bool"}
    assert ComfyUIManager.run_reboot_and_wait.__annotations__ == {"return": "bool"}


def test_default_construction():
    manager = ComfyUIManager()
    assert list(vars(manager).items()) == [
        ("base_url", DEFAULT_URL), ("reboot_api", DEFAULT_URL + "/api/manager/reboot"),
        ("stats_api", DEFAULT_URL + "/api/system_stats"), ("timeout", 5), ("max_wait", 60),
        ("poll_interval", 2.0), ("flag", f"comfyui服务重启 [{DEFAULT_URL}]"),
        ("logger", logging.getLogger("valdrix.comfyui.halvane"))]
    assert type(manager.poll_interval) is float


@pytest.mark.parametrize("given, stripped", [
    ("http://h:1/", "http://h:1"), ("http://h:1///", "http://h:1"), ("", ""), ("///", ""), ("http://h:1/x/", "http://h:1/x"),
    ("http://h:1", "http://h:1"), ("é/", "é"), ("中文//", "中文"), ("\U0001F600/x/", "\U0001F600/x")])
def test_trailing_slashes_leave_the_urls_but_not_the_flag(given, stripped):
    manager = ComfyUIManager(given)
    # The very object str.rstrip gives: the argument itself when nothing goes.
    assert manager.base_url == stripped and (manager.base_url is given) == (given == stripped)
    assert manager.base_url is given.rstrip("/") or len(stripped) > 1
    assert manager.reboot_api == stripped + "/api/manager/reboot"
    assert manager.stats_api == stripped + "/api/system_stats"
    assert manager.flag == "comfyui服务重启 [" + given + "]"


@pytest.mark.parametrize("kwargs, attribute, expected", [
    ({"timeout": 2.9}, "timeout", 2), ({"timeout": -2.9}, "timeout", -2), ({"timeout": True}, "timeout", 1),
    ({"timeout": decimal.Decimal("7.5")}, "timeout", 7), ({"max_wait_seconds": True}, "max_wait", 1),
    ({"max_wait_seconds": 9.99}, "max_wait", 9), ({"poll_interval": 3}, "poll_interval", 3.0),
    ({"poll_interval": True}, "poll_interval", 1.0), ({"poll_interval": decimal.Decimal("0.5")}, "poll_interval", 0.5)])
def test_numeric_conversions(kwargs, attribute, expected):
    value = getattr(ComfyUIManager(**kwargs), attribute)
    assert value == expected and type(value) is type(expected)


def test_poll_interval_is_always_a_new_float():
    class Seconds(float):
        pass

    assert type(ComfyUIManager(poll_interval=Seconds(1.5)).poll_interval) is float


@pytest.mark.parametrize("kwargs, error, message", [
    ({"timeout": "5"}, TypeError, "Argument 'timeout' has incorrect type (expected int, got str)"),
    ({"max_wait_seconds": [60]}, TypeError, "Argument 'max_wait_seconds' has incorrect type (expected int, got list)"),
    ({"timeout": float("inf")}, OverflowError, "cannot convert float infinity to integer"),
    ({"timeout": float("nan")}, ValueError, "cannot convert float NaN to integer"),
    ({"poll_interval": "2"}, TypeError, "must be real number, not str"),
    ({"base_url": None}, TypeError, "Argument 'base_url' has incorrect type (expected str, got NoneType)"),
    ({"base_url": b"http://x"}, TypeError, "Argument 'base_url' has incorrect type (expected str, got bytes)"),
    # Conversions run timeout, max_wait_seconds, poll_interval, base_url: the first failure wins.
    ({"base_url": None, "timeout": "5"}, TypeError, "Argument 'timeout' has incorrect type (expected int, got str)"),
    ({"base_url": None, "poll_interval": "x", "max_wait_seconds": "y"}, TypeError, "Argument 'max_wait_seconds'"),
    ({"base_url": None, "poll_interval": "x"}, TypeError, "must be real number, not str"),
])
def test_constructor_rejections(kwargs, error, message):
    with pytest.raises(error) as caught:
        ComfyUIManager(**kwargs)
    assert str(caught.value).startswith(message)


def test_str_subclass_base_url_is_refused_with_a_note():
    with pytest.raises(TypeError, match=r"expected str, got Url\)") as caught:
        ComfyUIManager(type("Url", (str,), {})("http://x"))
    assert any("subclasses of built-in types" in note for note in caught.value.__notes__)


@pytest.mark.parametrize("call, message", [
    (lambda: ComfyUIManager("u", 1, 2, 3.0, None, "extra"), "takes from 1 to 6 positional arguments but 7 were given"),
    (lambda: ComfyUIManager(max_wait=5), "unexpected keyword argument 'max_wait'"),
    (lambda: ComfyUIManager().trigger_reboot(1), "takes 1 positional argument but 2 were given"),
    (lambda: ComfyUIManager().run_reboot_and_wait(None), "takes 1 positional argument but 2 were given"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_all_arguments_by_name_and_logger_choice(monkeypatch):
    logger = RecordingLogger()
    manager = ComfyUIManager(logger=logger, poll_interval=1, max_wait_seconds=3, timeout=4, base_url="http://e/")
    assert (manager.base_url, manager.timeout, manager.max_wait, manager.poll_interval, manager.logger) == (
        "http://e", 4, 3, 1.0, logger)

    class Falsy:
        def __bool__(self):
            return False

    for falsy in (None, 0, "", Falsy()):
        assert ComfyUIManager(logger=falsy).logger is logging.getLogger("valdrix.comfyui.halvane")
    # The default logger is named by the module's __name__ and made by its `logging` as they are now.
    made = []
    monkeypatch.setattr(halvane, "logging", types.SimpleNamespace(getLogger=lambda name: made.append(name) or name))
    monkeypatch.setattr(halvane, "__name__", "host.engine")
    assert ComfyUIManager().logger == "host.engine" and made == ["host.engine"]


def test_urls_are_derived_once_but_other_attributes_are_read_at_each_call(engine):
    stub = engine(reboot_status=200)
    manager = manager_for(refused_url())
    manager.reboot_api = stub.base_url + "/api/manager/reboot"
    manager.base_url = "http://never.invalid"
    manager.flag = "F"
    manager.logger = logger = RecordingLogger()
    assert manager.trigger_reboot() is None
    assert logger.calls == [("debug", CALLED, ("F", stub.base_url + "/api/manager/reboot"))]


# --- trigger_reboot ---------------------------------------------------------------


@pytest.mark.parametrize("status", [200, 404, 500])
def test_reboot_answered_with_any_status_counts_as_delivered(engine, status):
    stub = engine(reboot_status=status)
    manager = manager_for(stub.base_url)
    assert manager.trigger_reboot() is None
    assert manager.logger.calls == [("debug", CALLED, (manager.flag, manager.reboot_api))]
    assert stub.paths() == ["/api/manager/reboot"]


def test_reboot_dropped_connection_is_the_accepted_order(engine):
    stub = engine(down_seconds=None)
    manager = manager_for(stub.base_url)
    assert manager.trigger_reboot() is None
    assert manager.logger.calls == [("debug", ACCEPTED, (manager.flag, manager.reboot_api))]
    assert not stub.is_up and stub.reboots == 1


def test_reboot_connection_refused():
    manager = manager_for(refused_url())
    assert manager.trigger_reboot() is None
    [(level, fmt, (flag, text, url))] = manager.logger.calls
    assert (level, fmt, flag, url) == ("debug", CONNECTION_ERROR, manager.flag, manager.reboot_api)
    assert "Connection refused" in text and "Remote end closed connection" not in text


@pytest.mark.parametrize("settings, url_suffix, expected_text", [
    ({"reboot_status": 200, "reboot_delay": 2.0}, "", "Read timed out"),
    ({"reboot_status": 200}, "not-a-url", "No scheme supplied"),
])
def test_reboot_other_failures(engine, settings, url_suffix, expected_text):
    stub = engine(**settings)
    manager = manager_for(stub.base_url)
    if url_suffix:
        manager.reboot_api = url_suffix
    assert manager.trigger_reboot() is None
    [(level, fmt, (flag, text, url))] = manager.logger.calls
    assert (level, fmt, flag, url) == ("debug", REBOOT_FAILED, manager.flag, manager.reboot_api)
    assert expected_text in text


def test_reboot_logger_failure_is_logged_once_more_then_a_second_failure_escapes(engine):
    stub = engine(reboot_status=200)
    manager = manager_for(stub.base_url)
    manager.logger = RecordingLogger(fail_debug_times=1)
    manager.trigger_reboot()
    assert manager.logger.formats() == [("debug", CALLED), ("debug", REBOOT_FAILED)]
    assert manager.logger.calls[1][2][1] == "logger broke"

    manager.logger = RecordingLogger(fail_debug_times=2)
    with pytest.raises(RuntimeError) as caught:
        manager.trigger_reboot()
    assert str(caught.value.__context__) == "logger broke"  # raised while handling the first


def test_reboot_handler_sees_the_caught_exception_as_the_one_being_handled():
    seen = []
    manager = manager_for(refused_url())
    manager.logger = types.SimpleNamespace(debug=lambda *args: seen.append(sys.exception()))
    manager.trigger_reboot()
    assert isinstance(seen[0], requests.exceptions.ConnectionError) and sys.exception() is None


# --- wait_service_ready ------------------------------------------------------------


@pytest.fixture
def pauses(monkeypatch):
    recorder = SleepRecorder()
    monkeypatch.setattr(halvane, "time", recorder)
    return recorder.pauses


def test_ready_at_once_no_pause_no_print(engine, pauses, capsys):
    stub = engine()
    manager = manager_for(stub.base_url)
    assert manager.wait_service_ready() is True
    assert manager.logger.calls == [("debug", POLL_START, (manager.flag, manager.stats_api, 0.6)),
                                    ("debug", READY, (manager.flag,))]
    assert pauses == [] and capsys.readouterr().out == ""


def test_starting_then_ready_with_one_pause(engine, pauses, capsys):
    stub = engine(stats_statuses=[503, 200])
    manager = manager_for(stub.base_url, poll_interval=0.07)
    assert manager.wait_service_ready() is True
    assert manager.logger.calls[1:] == [("debug", BAD_STATUS, (manager.flag, 503)), ("debug", READY, (manager.flag,))]
    assert pauses == [0.07] and capsys.readouterr().out == ""


def test_float_status_200_counts_and_requests_go_through_the_module_name(engine, monkeypatch):
    stub = engine()
    through = RequestsThrough(status_code=200.0)
    monkeypatch.setattr(halvane, "requests", through)
    manager = manager_for(stub.base_url)
    assert manager.wait_service_ready() is True
    assert through.calls == [((manager.stats_api,), {"timeout": 0.3})]


def time_module_with_getattr(reads):
    module = types.ModuleType("clock")
    module.__getattr__ = lambda name: reads.append(name) or getattr(time, name)
    return module


def time_module_with_property(reads):
    class Clock(types.ModuleType):
        @property
        def time(self):
            reads.append("time")
            return time.time

    clock = Clock("clock")
    vars(clock)["time"] = None  # the property wins over the namespace
    return clock


@pytest.mark.parametrize("make_module", [time_module_with_getattr, time_module_with_property])
def test_module_names_are_read_as_an_attribute_lookup_reads_them(monkeypatch, make_module):
    reads = []
    monkeypatch.setattr(halvane, "time", make_module(reads))
    assert manager_for(refused_url(), max_wait=0).wait_service_ready() is False
    assert reads == ["time", "time"]


@pytest.mark.parametrize("max_wait", [0, -1, -0.5])
def test_no_budget_sends_nothing(engine, max_wait, capsys):
    stub = engine()
    manager = manager_for(stub.base_url, max_wait=max_wait)
    assert manager.wait_service_ready() is False
    assert manager.logger.calls == [("debug", POLL_START, (manager.flag, manager.stats_api, max_wait)),
                                    ("error", TIMED_OUT, (manager.flag, max_wait))]
    assert stub.requests == [] and capsys.readouterr().out == ""


def test_nothing_listening_until_the_budget_is_spent(pauses, capsys):
    manager = manager_for(refused_url(), max_wait=0.3, poll_interval=0.05)
    assert manager.wait_service_ready() is False
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) >= 2 and set(lines) == {manager.flag + NOT_LISTENING}
    assert pauses == [0.05] * len(lines)
    assert manager.logger.calls[-1] == ("error", TIMED_OUT, (manager.flag, 0.3))


@pytest.mark.parametrize("max_wait, poll_interval, attempts", [(1.0, 0.5, 2), (1.0, 0.4, 3), (0.1, 5, 1)])
def test_budget_is_tested_strictly_before_every_attempt(monkeypatch, capsys, max_wait, poll_interval, attempts):
    clock = SteppedClock()
    monkeypatch.setattr(halvane, "time", clock)
    manager = manager_for(refused_url(), max_wait=max_wait, poll_interval=poll_interval)
    assert manager.wait_service_ready() is False
    assert len(capsys.readouterr().out.splitlines()) == attempts and clock.pauses == [poll_interval] * attempts


def test_read_timeout_is_printed_with_its_text_and_polling_goes_on(engine, capsys):
    stub = engine(stats_delay=2.0)
    manager = manager_for(stub.base_url, timeout=0.2, max_wait=0.3)
    assert manager.wait_service_ready() is False
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) >= 2
    for line in lines:
        assert line.startswith(manager.flag + " 请求异常: ") and "Read timed out" in line


def test_logger_failure_inside_the_poll_is_printed(engine, capsys):
    class RefusingBadNews(RecordingLogger):
        def debug(self, fmt, *args):
            super().debug(fmt, *args)
            if fmt == BAD_STATUS:
                raise RuntimeError("no")

    stub = engine(stats_statuses=[503, 200])
    manager = manager_for(stub.base_url)
    manager.logger = RefusingBadNews()
    assert manager.wait_service_ready() is True
    assert capsys.readouterr().out == manager.flag + " 请求异常: no\n"


@pytest.mark.parametrize("settings, attribute, value, error", [
    ({"stats_statuses": [503]}, "poll_interval", -1.0, ValueError),
    ({"stats_statuses": [503]}, "max_wait", "60", TypeError),
])
def test_errors_outside_the_protected_block_end_the_poll(engine, settings, attribute, value, error):
    stub = engine(**settings)
    manager = manager_for(stub.base_url)
    setattr(manager, attribute, value)
    with pytest.raises(error):
        manager.wait_service_ready()
    assert len(stub.requests) <= 1


def test_refused_connection_with_negative_pause_raises_at_the_first_pause(capsys):
    manager = manager_for(refused_url(), poll_interval=-0.1)
    with pytest.raises(ValueError, match="sleep length must be non-negative"):
        manager.wait_service_ready()
    assert capsys.readouterr().out == manager.flag + NOT_LISTENING + "\n"


@pytest.mark.parametrize("method", ["trigger_reboot", "wait_service_ready"])
def test_exceptions_are_matched_through_the_module_level_requests(monkeypatch, capsys, method):
    # A requests stand-in whose ConnectionError is another class: a refused
    # connection is then just some other exception.
    other = types.SimpleNamespace(ConnectionError=type("OtherConnectionError", (Exception,), {}))
    monkeypatch.setattr(halvane, "requests", RequestsThrough(exceptions=other))
    manager = manager_for(refused_url(), max_wait=0.05)
    getattr(manager, method)()
    if method == "trigger_reboot":
        assert manager.logger.formats() == [("debug", REBOOT_FAILED)]
    else:
        assert capsys.readouterr().out.startswith(manager.flag + " 请求异常: HTTPConnectionPool")


@pytest.mark.parametrize("where", ["reboot request", "poll request", "pause"])
def test_keyboard_interrupt_passes_through(engine, where, capsys):
    stub = engine(reboot_status=200, reboot_delay=5.0, stats_delay=5.0)
    manager = manager_for(stub.base_url if where != "pause" else refused_url(), timeout=10, max_wait=10,
                          poll_interval=10)
    call = manager.trigger_reboot if where == "reboot request" else manager.wait_service_ready
    with interrupted_after(0.3), pytest.raises(KeyboardInterrupt):
        call()
    assert all(level == "debug" and fmt != REBOOT_FAILED for level, fmt, _ in manager.logger.calls)
    assert capsys.readouterr().out == (manager.flag + NOT_LISTENING + "\n" if where == "pause" else "")


# --- run_reboot_and_wait -----------------------------------------------------------


def test_cycle_goes_down_and_comes_back(engine, capsys):
    stub = engine(down_seconds=0.3, stats_statuses=[503, 200])
    manager = manager_for(stub.base_url, max_wait=3, poll_interval=0.05)
    assert manager.run_reboot_and_wait() is True
    assert manager.logger.formats() == [("debug", ACCEPTED), ("debug", POLL_START), ("debug", BAD_STATUS),
                                        ("debug", READY), ("debug", CYCLE_DONE)]
    assert capsys.readouterr().out.count(NOT_LISTENING) >= 1  # refused while down
    assert stub.paths() == ["/api/manager/reboot", "/api/system_stats", "/api/system_stats"]


def test_cycle_staying_down_reports_both_errors(engine):
    stub = engine(down_seconds=None)
    manager = manager_for(stub.base_url, max_wait=0.3)
    assert manager.run_reboot_and_wait() is False
    assert manager.logger.formats() == [("debug", ACCEPTED), ("debug", POLL_START), ("error", TIMED_OUT),
                                        ("error", CYCLE_FAILED)]
    assert manager.logger.calls[-1][2] == (manager.flag,)


def test_cycle_with_a_service_that_stays_up(engine):
    stub = engine(reboot_status=200)
    manager = manager_for(stub.base_url)
    assert manager.run_reboot_and_wait() is True
    assert manager.logger.formats() == [("debug", CALLED), ("debug", POLL_START), ("debug", READY),
                                        ("debug", CYCLE_DONE)]


@pytest.mark.parametrize("outcome, level, fmt", [("yes", "debug", CYCLE_DONE), (0, "error", CYCLE_FAILED)])
def test_cycle_calls_siblings_through_self_and_returns_their_object(outcome, level, fmt):
    class Scripted(ComfyUIManager):
        def trigger_reboot(self):
            self.logger.debug("rebooted")

        def wait_service_ready(self):
            return outcome

    manager = Scripted(refused_url(), logger=RecordingLogger())
    assert manager.run_reboot_and_wait() is outcome
    assert manager.logger.calls == [("debug", "rebooted", ()), (level, fmt, (manager.flag,))]


# --- threads -----------------------------------------------------------------------


def test_other_threads_run_while_a_call_blocks(engine):
    stub = engine(stats_delay=2.0)
    progress, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            progress[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        for manager in (manager_for(stub.base_url, timeout=0.3, max_wait=0.2),  # inside requests.get
                        manager_for(refused_url(), max_wait=0.01, poll_interval=0.3)):  # inside time.sleep
            before = progress[0]
            manager.wait_service_ready()
            assert progress[0] - before > 10000
    finally:
        stop.set()
        counter.join()


def test_several_threads_poll_one_instance(engine):
    stub = engine(stats_statuses=[503, 503, 503, 200])
    manager = manager_for(stub.base_url, max_wait=3)
    results = []
    threads = [threading.Thread(target=lambda: results.append(manager.wait_service_ready())) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 4


# --- leaks -------------------------------------------------------------------------


class QuietLogger:
    def debug(self, fmt, *args):
        pass

    error = debug


def _refused_manager(**changes):
    manager = ComfyUIManager(refused_url(), max_wait_seconds=0, logger=QuietLogger())
    for name, value in changes.items():
        setattr(manager, name, value)
    return manager


_REFUSED = _refused_manager()
_BROKEN_LOGGER = _refused_manager(logger=types.SimpleNamespace())
_BAD_BUDGET = _refused_manager(max_wait="0")
_STR_SUBCLASS_URL = type("Url", (str,), {})("http://x")


@pytest.mark.parametrize("call, raises, iterations", [
    (lambda: ComfyUIManager("http://x//", 2.5, True, 3, QuietLogger()), None, 2000),
    (lambda: ComfyUIManager(), None, 2000),
    (lambda: ComfyUIManager(timeout="x"), TypeError, 2000),
    (lambda: ComfyUIManager(_STR_SUBCLASS_URL), TypeError, 2000),
    (lambda: ComfyUIManager(poll_interval=None), TypeError, 2000),
    (_REFUSED.trigger_reboot, None, 200),
    (_REFUSED.wait_service_ready, None, 2000),
    (_REFUSED.run_reboot_and_wait, None, 200),
    (_BROKEN_LOGGER.trigger_reboot, AttributeError, 200),
    (_BAD_BUDGET.wait_service_ready, TypeError, 2000),
], ids=["init", "init-defaults", "init-bad-timeout", "init-str-subclass", "init-bad-poll", "trigger-refused",
        "wait-no-budget", "cycle-refused", "trigger-broken-logger", "wait-bad-budget"])
def test_no_leaks(leak_check, call, raises, iterations):
    leak_check(call, raises=raises, iterations=iterations, max_bytes_per_call=4.0)


# --- credentials in the base URL ---------------------------------------------------


def with_user_info(url, user_info="user:s3cr3t"):
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{user_info}@{rest}"


def shown_lines(manager, out):
    return [repr(call) for call in manager.logger.calls] + out.splitlines()


@pytest.mark.parametrize("settings, method, outcome", [
    ({"reboot_status": 200}, "trigger_reboot", None),
    ({}, "trigger_reboot", None),  # the engine hangs up: the accepted order
    ({"stats_statuses": [503, 200]}, "wait_service_ready", True),
    ({"stats_delay": 2.0}, "wait_service_ready", False),  # read time-outs are printed with their text
    ({"reboot_status": 500, "stats_statuses": [200]}, "run_reboot_and_wait", True),
    (None, "trigger_reboot", None),  # nothing listens: the connection error's text is logged
    (None, "wait_service_ready", False),
])
def test_credentials_in_the_url_never_reach_logs_or_output(engine, capsys, settings, method, outcome):
    base_url = engine(**settings).base_url if settings is not None else refused_url()
    manager = manager_for(with_user_info(base_url), timeout=0.2, max_wait=0.3)
    assert getattr(manager, method)() is outcome
    shown = shown_lines(manager, capsys.readouterr().out)
    assert not [line for line in shown if "s3cr3t" in line]
    assert any("***@" in line for line in shown)
    # The attributes, and so the requests, keep the URL as given.
    assert manager.flag == f"comfyui服务重启 [{with_user_info(base_url)}]"
    assert manager.reboot_api == with_user_info(base_url) + "/api/manager/reboot"


@pytest.mark.parametrize("attribute, method", [("reboot_api", "trigger_reboot"), ("stats_api", "wait_service_ready")])
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_credentials_in_url_bytes_never_reach_logs_or_output(capsys, attribute, method, kind):
    manager = manager_for(with_user_info(refused_url()), timeout=0.2, max_wait=0.0)
    setattr(manager, attribute, kind(getattr(manager, attribute).encode()))
    getattr(manager, method)()
    shown = shown_lines(manager, capsys.readouterr().out)
    assert not [line for line in shown if "s3cr3t" in line]
    assert any("b'http://***@" in line for line in shown)


def test_requests_carry_the_credentials_to_the_engine(engine):
    stub = engine(stats_statuses=[200])
    through = RequestsThrough()
    manager = manager_for(with_user_info(stub.base_url))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(halvane, "requests", through)
        assert manager.wait_service_ready() is True
    assert [args for args, _ in through.calls] == [(with_user_info(stub.base_url) + "/api/system_stats",)]
    assert stub.paths() == ["/api/system_stats"]


@pytest.mark.parametrize("base_url, logged_url", [
    ("http://user:pw@engine:8188/", "http://***@engine:8188/"),
    ("http://user@engine", "http://***@engine"),
    ("//user:pw@engine", "//***@engine"),
    ("https://a:b@c@engine/x?y=http://u:p@q", "https://***@engine/x?y=http://***@q"),
    ("http://u:(it's)=;@engine", "http://***@engine"),  # characters a user-info may hold
    ("http://乀:密@engine", "http://***@engine"),
    ("engine/乀", "engine/乀"),  # U+4E40 holds the byte of "@"
    # No authority, so no user-info: the text is kept.
    ("mailto:ops@example.com", "mailto:ops@example.com"),
    ("user:pw@engine:8188", "user:pw@engine:8188"),
    ("http:user@engine", "http:user@engine"),
    ("engine/a//b@c", "engine/a//b@c"),
    ("http://@engine", "http://@engine"),
    ("http://engine/path@x", "http://engine/path@x"),
])
def test_log_lines_mask_exactly_the_user_info_of_an_authority(base_url, logged_url):
    manager = ComfyUIManager(base_url, max_wait_seconds=0, logger=RecordingLogger())
    assert manager.flag == f"comfyui服务重启 [{base_url}]" and manager.base_url == base_url.rstrip("/")
    manager.wait_service_ready()
    [(_, _, (flag, url, _)), (_, _, (flag_again, _))] = manager.logger.calls
    assert flag == flag_again == f"comfyui服务重启 [{logged_url}]"
    assert url == logged_url.rstrip("/") + "/api/system_stats"


def test_urls_without_user_info_are_logged_as_the_very_objects():
    manager = manager_for(refused_url(), max_wait=0.0)
    manager.wait_service_ready()
    [(_, _, (flag, url, _)), _] = manager.logger.calls
    assert flag is manager.flag and url is manager.stats_api


# --- evaluation order and texts of the printed lines --------------------------------


class FormatsDifferently(Exception):
    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "str of the exception"


def test_request_exception_line_prints_str_of_the_exception(monkeypatch, capsys):
    def failing_get(url, timeout):
        raise FormatsDifferently()

    monkeypatch.setattr(halvane, "requests", types.SimpleNamespace(get=failing_get, exceptions=requests.exceptions))
    manager = manager_for(refused_url(), max_wait=0.01)
    manager.wait_service_ready()
    assert capsys.readouterr().out == manager.flag + " 请求异常: str of the exception\n"


@pytest.mark.parametrize("failure", [requests.exceptions.ConnectionError("refused"), RuntimeError("other")])
def test_print_is_looked_up_before_the_flag_is_read(monkeypatch, failure):
    printed = {"first": [], "second": []}

    class Manager(ComfyUIManager):
        @property
        def flag(self):
            monkeypatch.setattr(halvane, "print", printed["second"].append, raising=False)
            return "F"

        @flag.setter
        def flag(self, value):
            pass

    def failing_get(url, timeout):
        monkeypatch.setattr(halvane, "print", printed["first"].append, raising=False)
        raise failure

    monkeypatch.setattr(halvane, "requests", types.SimpleNamespace(get=failing_get, exceptions=requests.exceptions))
    manager = Manager(refused_url(), logger=RecordingLogger())
    manager.max_wait = 0.01
    manager.wait_service_ready()
    assert len(printed["first"]) == 1 and printed["second"] == []


# --- names the plain code looks up when it reaches them -------------------------------


def failing_requests(failure):
    def get(url, timeout):
        raise failure

    return types.SimpleNamespace(get=get, exceptions=requests.exceptions)


def remote_closed(value):
    return f"Remote end closed connection ({value.args[0]})"


@pytest.mark.parametrize("method, failure, fmt, text", [
    ("trigger_reboot", requests.exceptions.ConnectionError("hung up"), ACCEPTED, None),
    ("trigger_reboot", RuntimeError("boom"), REBOOT_FAILED, "Remote end closed connection (boom)"),
    ("wait_service_ready", RuntimeError("boom"), None, " 请求异常: Remote end closed connection (boom)"),
], ids=["reboot-connection-error", "reboot-other-error", "poll-other-error"])
def test_messages_use_the_str_found_at_call_time(monkeypatch, capsys, method, failure, fmt, text):
    monkeypatch.setattr(halvane, "requests", failing_requests(failure))
    monkeypatch.setattr(halvane, "str", remote_closed, raising=False)
    manager = manager_for(refused_url(), max_wait=0.01)
    getattr(manager, method)()
    if fmt is None:
        assert capsys.readouterr().out == manager.flag + text + "\n"
    else:
        [(_, logged, values)] = manager.logger.calls
        assert logged == fmt and (text is None or values[1] == text)


@pytest.mark.parametrize("method", ["trigger_reboot", "wait_service_ready"])
@pytest.mark.parametrize("replacement, failure, escapes", [
    (KeyError, RuntimeError("boom"), RuntimeError),  # no longer caught
    (42, RuntimeError("boom"), TypeError),  # not an exception class: the clause itself fails
    (42, requests.exceptions.ConnectionError("refused"), None),  # caught by the first clause, Exception never read
])
def test_except_exception_uses_the_global_found_at_call_time(monkeypatch, method, replacement, failure, escapes):
    monkeypatch.setattr(halvane, "requests", failing_requests(failure))
    monkeypatch.setattr(halvane, "Exception", replacement, raising=False)
    manager = manager_for(refused_url(), max_wait=0.01)
    if escapes is None:
        getattr(manager, method)()
        return
    with pytest.raises(escapes) as caught:
        getattr(manager, method)()
    assert caught.value is failure or caught.value.__context__ is failure
