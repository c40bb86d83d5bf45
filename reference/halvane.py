"""valdrix.comfyui.halvane in plain Python: a ComfyUI service ordered to restart, then polled.

The constructor converts its arguments as the native one does (exact int
unchanged, other numbers through int(), a float parameter that takes no
text, an exact str base URL). The user-info of a URL
("user:secret" in "http://user:secret@engine") is shown as "***" in every line
logged or printed, as the native module shows it; the attributes, `flag`
included, and the requests keep the URL as given.
"""

import logging
import re
import time
from typing import Optional

import requests

# --- argument conversions ------------------------------------------------------------


def incorrect_type(name, expected, value):
    given = type(value).__name__
    error = TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {given})")
    if isinstance(value, expected):
        error.add_note("Note: subclasses of built-in types are not accepted; pass an object of the exact type.")
    return error


def whole_seconds(name, value):
    """A number other than an exact int, through int(); anything else refused."""
    kind = type(value)
    if not (hasattr(kind, "__int__") or hasattr(kind, "__index__") or hasattr(kind, "__float__")):
        raise incorrect_type(name, int, value)
    return int(value)


def as_double(value):
    """float(value), without float()'s parsing of text."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


# --- credentials in what is logged or printed ------------------------------------------
#
# Only a URL's authority carries user-info: after "scheme://", or after "//" that
# starts a reference of its own, up to the path, query or fragment. The text is
# handled as UTF-8 bytes, as the native module handles it, so that a str, bytes
# and bytearray URL are masked alike.

MASK = b"***"
SCHEME_CHARS = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
# After these a "//" continues a path ("a//b"); after any other ASCII character
# (a blank, a bracket, a quote, "=") it starts a reference of its own.
PATH_CHARS = SCHEME_CHARS | frozenset(b"_~%!$&*:@/")
OWN_AUTHORITY = re.compile(rb"(?:[A-Za-z][A-Za-z0-9+.-]*:)?//")
URL_AUTHORITY_END = re.compile(rb"[/?#]")
QUOTED_AUTHORITY_END = re.compile(rb'[/?#\x00-\x20\x7f"<>\\^`{|}]')


def is_alpha(byte):
    return 65 <= byte <= 90 or 97 <= byte <= 122


def ends_scheme(text, colon):
    """True when the ":" at `colon` ends a scheme (counted from its first letter)."""
    start = colon
    while start > 0 and text[start - 1] in SCHEME_CHARS:
        start -= 1
    while start < colon and not is_alpha(text[start]):
        start += 1
    return start < colon


def starts_authority(text, slashes):
    if slashes == 0:
        return True
    before = text[slashes - 1]
    if before == ord(":"):
        return ends_scheme(text, slashes - 1)
    return before < 0x80 and before not in PATH_CHARS


def authority_end(text, begin, pattern):
    found = pattern.search(text, begin)
    return found.start() if found else len(text)


def user_info_in(text, begin, end):
    """Where the user-info of an authority lies: everything before its last "@"."""
    at = text.rfind(b"@", begin, end)
    if at <= begin:
        return None
    return begin, at


def own_authority_slashes(url):
    found = OWN_AUTHORITY.match(url)
    return found.end() - 2 if found else None


def user_infos(text, is_url):
    """The user-info of every authority in `text`; a URL's own one runs to its path."""
    own = own_authority_slashes(text) if is_url else None
    found = []
    start = 0
    while (slashes := text.find(b"//", start)) != -1:
        start = slashes + 2
        if not starts_authority(text, slashes):
            continue
        end = authority_end(text, start, URL_AUTHORITY_END if slashes == own else QUOTED_AUTHORITY_END)
        user_info = user_info_in(text, start, end)
        if user_info is not None:
            found.append(user_info)
        start = end
    return found


def text_of(value):
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return None


def user_infos_of(urls):
    """The user-infos of the URLs read for the same line."""
    found = []
    for url in urls:
        text = text_of(url)
        slashes = own_authority_slashes(text) if text is not None else None
        if slashes is None:
            continue
        user_info = user_info_in(text, slashes + 2, authority_end(text, slashes + 2, URL_AUTHORITY_END))
        if user_info is not None:
            found.append(text[user_info[0]:user_info[1]])
    return found


def may_hold_user_info(value):
    """False only for text without any "@": every user-info ends at one."""
    if isinstance(value, str):
        return "@" in value
    if isinstance(value, bytes):
        return b"@" in value
    return True


def shown(value, is_url=False, quoted_urls=()):
    """`value` with the user-info of its URLs masked, or the value itself when there is nothing to mask."""
    if not may_hold_user_info(value):
        return value
    original = text_of(value)
    if original is None:
        return value
    pieces, copied = [], 0
    for begin, end in user_infos(original, is_url):
        pieces += [original[copied:begin], MASK]
        copied = end
    text = b"".join(pieces) + original[copied:]
    for user_info in user_infos_of(quoted_urls):
        text = text.replace(user_info + b"@", MASK + b"@")
    if text == original:
        return value
    if isinstance(value, str):
        return text.decode("utf-8", "surrogatepass")
    return bytearray(text) if isinstance(value, bytearray) else text


# --- the class -------------------------------------------------------------------------------


class ComfyUIManager:
    """ComfyUI 服务管理工具
    - 调用 reboot 接口发起服务重启
    - 轮询 system_stats 接口等待服务恢复
    - 完整流程：重启 + 等待恢复"""

    def __init__(self, base_url: str = "http://127.0.0.1:8188", timeout: int = 5, max_wait_seconds: int = 60,
                 poll_interval: float = 2.0, logger: Optional[logging.Logger] = None):
        if type(timeout) is not int:
            timeout = whole_seconds("timeout", timeout)
        if type(max_wait_seconds) is not int:
            max_wait_seconds = whole_seconds("max_wait_seconds", max_wait_seconds)
        if type(poll_interval) is not float:
            poll_interval = as_double(poll_interval)
        if type(base_url) is not str:
            raise incorrect_type("base_url", str, base_url)
        self.base_url = base_url.rstrip("/")
        self.reboot_api = f"{self.base_url}/api/manager/reboot"
        self.stats_api = f"{self.base_url}/api/system_stats"
        self.timeout = timeout
        self.max_wait = max_wait_seconds
        self.poll_interval = poll_interval
        self.flag = f"comfyui服务重启 [{base_url}]"
        self.logger = logger or logging.getLogger(__name__)

    def trigger_reboot(self) -> None:
        """发起重启请求，无返回值；远程断开视为下发成功"""
        requested_url = None
        try:
            get = requests.get
            requested_url = self.reboot_api
            get(requested_url, timeout=self.timeout)
            self._log_outcome("%s 调用重启接口 url=%s")
        except requests.exceptions.ConnectionError as e:
            if "Remote end closed connection" in str(e):
                self._log_outcome("%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s")
            else:
                self._log_failure("%s 连接异常：%s url=%s", e, requested_url)
        except Exception as e:
            self._log_failure("%s 发起重启请求异常: %s url=%s", e, requested_url)

    def _log_outcome(self, message):
        debug = self.logger.debug
        flag = self.flag
        url = self.reboot_api
        debug(message, shown(flag, False, (url,)), shown(url, True))

    def _log_failure(self, message, e, requested_url):
        debug = self.logger.debug
        flag = self.flag
        text = str(e)
        url = self.reboot_api
        debug(message, shown(flag, False, (requested_url, url)), shown(text, False, (requested_url, url)),
              shown(url, True))

    def wait_service_ready(self) -> bool:
        """轮询检测服务是否恢复，60秒超时"""
        start_time = time.time()
        debug = self.logger.debug
        flag = self.flag
        url = self.stats_api
        debug("%s 开始轮询 %s，最长等待 %ss", shown(flag, False, (url,)), shown(url, True), self.max_wait)
        while time.time() - start_time < self.max_wait:
            requested_url = None
            try:
                get = requests.get
                requested_url = self.stats_api
                resp = get(requested_url, timeout=self.timeout)
                if resp.status_code == 200:
                    self.logger.debug("%s 服务已恢复正常，状态码200", shown(self.flag))
                    return True
                self.logger.debug("%s 接口返回异常状态码 %s，继续等待...", shown(self.flag), resp.status_code)
            except requests.exceptions.ConnectionError:
                print(shown(f"{self.flag} 服务未启动/连接拒绝，等待中...", False, (requested_url,)))
            except Exception as e:
                print(shown(f"{self.flag} 请求异常: {str(e)}", False, (requested_url,)))
            time.sleep(self.poll_interval)
        self.logger.error("%s 超时 %ss，服务未恢复", shown(self.flag), self.max_wait)
        return False

    def run_reboot_and_wait(self) -> bool:
        """完整流程：发起重启 + 等待恢复"""
        self.trigger_reboot()
        ready = self.wait_service_ready()
        if ready:
            self.logger.debug("%s 重启完成，服务正常可用", shown(self.flag))
        else:
            self.logger.error("%s 重启后超时未恢复", shown(self.flag))
        return ready
