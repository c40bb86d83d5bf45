// valdrix.comfyui.halvane: orders a ComfyUI service to restart and waits until
// it answers again.
//
// Everything here talks to the outside through the interpreter, in the order
// the same class written in Python would: globals and built-ins looked up at
// every use (a host or a test may replace them), instance attributes read
// afresh, siblings called through `self`. Nothing is skipped or remembered,
// so no guard is needed. The thread blocks only inside `requests.get` and
// `time.sleep`, which release the GIL themselves.
#include <vxcore/url_credentials.hpp>
#include <vxnative/except.hpp>
#include <vxnative/native.hpp>
#include <vxnative/numbers.hpp>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kSource = "valdrix/comfyui/halvane.cpp";

constexpr const char *kModuleDoc =
    "ComfyUI service control. ComfyUIManager orders a ComfyUI service to restart over HTTP, "
    "then polls it until it answers again or a time budget runs out; outcomes are logged, not "
    "raised. timeout and max_wait_seconds are whole seconds (a fraction is truncated: 0.5 "
    "becomes 0). The user-info of a URL (user:secret in http://user:secret@engine:8188) is "
    "shown as *** in every log line and in every printed line; the attributes, flag included, "
    "and the requests keep the URL as given.";

constexpr const char *kDefaultBaseUrl = "http://127.0.0.1:8188";
constexpr vx::Literal kRebootPath = "/api/manager/reboot";
constexpr vx::Literal kStatsPath = "/api/system_stats";
constexpr vx::Literal kFlagPrefix = "comfyui服务重启 [";
constexpr vx::Literal kFlagSuffix = "]";
// A service that accepts the restart order may hang up without answering;
// the HTTP client reports that with this text.
constexpr vx::Literal kRemoteClosed = "Remote end closed connection";

constexpr const char *kClassDoc = "ComfyUI 服务管理工具\n"
                                  "- 调用 reboot 接口发起服务重启\n"
                                  "- 轮询 system_stats 接口等待服务恢复\n"
                                  "- 完整流程：重启 + 等待恢复";
constexpr const char *kTriggerRebootDoc = "发起重启请求，无返回值；远程断开视为下发成功";
constexpr const char *kWaitServiceReadyDoc = "轮询检测服务是否恢复，60秒超时";
constexpr const char *kRunRebootAndWaitDoc = "完整流程：发起重启 + 等待恢复";

constexpr vx::Literal kRebootCalled = "%s 调用重启接口 url=%s";
constexpr vx::Literal kRebootAccepted = "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s";
constexpr vx::Literal kRebootConnectionError = "%s 连接异常：%s url=%s";
constexpr vx::Literal kRebootFailed = "%s 发起重启请求异常: %s url=%s";
constexpr vx::Literal kPollStart = "%s 开始轮询 %s，最长等待 %ss";
constexpr vx::Literal kServiceReady = "%s 服务已恢复正常，状态码200";
constexpr vx::Literal kBadStatus = "%s 接口返回异常状态码 %s，继续等待...";
constexpr vx::Literal kNotListening = " 服务未启动/连接拒绝，等待中...";
constexpr vx::Literal kRequestFailed = " 请求异常: ";
constexpr vx::Literal kPollTimedOut = "%s 超时 %ss，服务未恢复";
constexpr vx::Literal kCycleDone = "%s 重启完成，服务正常可用";
constexpr vx::Literal kCycleTimedOut = "%s 重启后超时未恢复";

// --- small helpers -----------------------------------------------------------

// `self.<name>`.
template <vx::Literal Name> nb::object attribute(const vx::Args &args) {
    return nb::getattr(args[0], args.id<Name>());
}

// The logging method `self.logger.<level>`, resolved before the values of
// the call are read, as an expression `self.logger.<level>(format, ...)`
// evaluates it.
template <vx::Literal Level> nb::object logger_method(const vx::Args &args) {
    return nb::getattr(attribute<"logger">(args), args.id<Level>());
}

// `module.<name>` for a name that neither the module type nor `object`
// defines (both immutable): on an exact module, the entry of its namespace,
// which is all the interpreter's lookup reads then; anything else, and a name
// missing there (for a module __getattr__ or the AttributeError), takes the
// full lookup.
template <vx::Literal Name> nb::object module_attribute(const vx::Args &args, nb::handle module) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), args.id<Name>().ptr());
        if (found)
            return nb::borrow(found);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nb::getattr(module, args.id<Name>());
}

// `str(exception)` with the `str` found now.
nb::object str_of(const vx::Args &args, nb::handle exception) {
    return vx::call(args.global<"str">(), {exception});
}

// `except requests.exceptions.ConnectionError`: the class is looked up when
// the clause is reached.
bool is_connection_error(const vx::Args &args, nb::handle exception) {
    nb::object exceptions = module_attribute<"exceptions">(args, args.global<"requests">());
    return vx::exception_matches(exception, nb::getattr(exceptions, args.id<"ConnectionError">()));
}

// `except Exception`: the name is a global like any other, looked up only
// when the clause is reached.
bool is_exception(const vx::Args &args, nb::handle exception) {
    return vx::exception_matches(exception, args.global<"Exception">());
}

// --- credentials in what is logged or printed ----------------------------------
//
// A base URL may carry credentials ("http://user:secret@engine:8188"). The
// attributes and the requests keep the URL as given, but whatever this module
// logs or prints shows the user-info of a URL's authority as "***". Text
// without "@" is passed on as the very object it was. Masking runs no Python
// code, so it does not change the order in which the host sees attributes
// read.

using vxcore::credentials::Shape;

// The characters of a value that may hold a URL: a str (as UTF-8), or the
// bytes of a bytes or bytearray object, which requests also takes as a URL
// and a log line shows as their repr.
std::optional<std::string> url_text_of(nb::handle value) {
    PyObject *object = value.ptr();
    if (PyUnicode_Check(object)) {
        nb::object utf8 = vx::steal_or_throw(PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass"));
        return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    }
    if (PyBytes_Check(object))
        return std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
    if (PyByteArray_Check(object))
        return std::string(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    return std::nullopt;
}

// True when a str holds an "@". Scans its bytes with memchr whatever its
// width: a byte 0x40 is an "@" only where it is a whole character.
bool holds_at_sign(PyObject *text) {
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const auto *bytes = static_cast<const char *>(data);
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(text)) * static_cast<size_t>(kind);
    for (size_t from = 0; from < size;) {
        const void *found = std::memchr(bytes + from, '@', size - from);
        if (!found)
            return false;
        size_t index = static_cast<size_t>(static_cast<const char *>(found) - bytes) / static_cast<size_t>(kind);
        if (PyUnicode_READ(kind, data, index) == '@')
            return true;
        from = (index + 1) * static_cast<size_t>(kind);
    }
    return false;
}

// False only when the value holds text without any "@": every user-info
// ends at one, so such text has nothing to mask (and is not copied to find
// that out).
bool may_hold_user_info(nb::handle value) {
    PyObject *object = value.ptr();
    if (PyUnicode_Check(object))
        return holds_at_sign(object);
    if (PyBytes_Check(object))
        return std::memchr(PyBytes_AS_STRING(object), '@', static_cast<size_t>(PyBytes_GET_SIZE(object))) != nullptr;
    return true;
}

// The user-infos of the URLs read for the same line: a message may quote
// them in a form of its own.
std::vector<std::string> user_infos_of(std::initializer_list<nb::handle> urls) {
    std::vector<std::string> found;
    for (nb::handle url : urls) {
        std::optional<std::string> text = url.is_valid() ? url_text_of(url) : std::nullopt;
        if (auto user_info = text ? vxcore::credentials::url_user_info(*text) : std::nullopt)
            found.push_back(std::move(*user_info));
    }
    return found;
}

// The masked text as an object of the value's own kind.
nb::object same_kind_as(nb::handle value, const std::string &text) {
    auto size = static_cast<Py_ssize_t>(text.size());
    if (PyBytes_Check(value.ptr()))
        return vx::steal_or_throw(PyBytes_FromStringAndSize(text.data(), size));
    if (PyByteArray_Check(value.ptr()))
        return vx::steal_or_throw(PyByteArray_FromStringAndSize(text.data(), size));
    return vx::steal_or_throw(PyUnicode_DecodeUTF8(text.data(), size, "surrogatepass"));
}

// `value` as a line shows it: a str (bytes, bytearray) with the user-info of
// its URLs masked, or the value itself when there is nothing to mask (or it
// holds no text). `quoted_urls` are the URLs read for the same line.
nb::object shown(nb::handle value, Shape shape, std::initializer_list<nb::handle> quoted_urls = {}) {
    if (!may_hold_user_info(value))
        return nb::borrow(value);
    std::optional<std::string> text = url_text_of(value);
    if (!text)
        return nb::borrow(value);
    std::optional<std::string> masked = vxcore::credentials::masked(*text, shape, user_infos_of(quoted_urls));
    return masked ? same_kind_as(value, *masked) : nb::borrow(value);
}

// `requests.get(url, timeout=self.timeout)` with `requests` taken from the
// module namespace now; `url_attribute` names the instance attribute read,
// and `url` keeps what was read for the messages about this request.
template <vx::Literal UrlAttribute> nb::object http_get(const vx::Args &args, nb::object &url) {
    nb::object get = module_attribute<"get">(args, args.global<"requests">());
    url = attribute<UrlAttribute>(args);
    nb::object timeout = attribute<"timeout">(args);
    return vx::call(get, {url}, {{args.id<"timeout">(), timeout}});
}

// --- __init__ ----------------------------------------------------------------

// `text.rstrip("/")` of an exact str: str's own method (no one can replace
// it), which gives the very object back when nothing is stripped and the
// interpreter's own object for a single character. A longer rest holds every
// character but slashes, so it keeps the text's width.
nb::str without_trailing_slashes(nb::handle text) {
    PyObject *object = text.ptr();
    int kind = PyUnicode_KIND(object);
    const void *data = PyUnicode_DATA(object);
    Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    Py_ssize_t end = length;
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '/')
        --end;
    if (end == length)
        return nb::borrow<nb::str>(text);
    if (end == 1)
        return nb::steal<nb::str>(
            vx::steal_or_throw(PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ(kind, data, 0)))).release());
    nb::object stripped = vx::steal_or_throw(PyUnicode_New(end, end ? PyUnicode_MAX_CHAR_VALUE(object) : 0));
    std::memcpy(PyUnicode_DATA(stripped.ptr()), data, static_cast<size_t>(end * kind));
    return nb::steal<nb::str>(stripped.release());
}

// `f"{self.base_url}<path>"`, the attribute read back from the instance just
// as it was stored.
nb::object endpoint(const vx::Args &args, nb::handle path) {
    return vx::concat({vx::formatted(attribute<"base_url">(args)), path});
}

// `logging.getLogger(__name__)`.
nb::object default_logger(const vx::Args &args) {
    nb::object get_logger = module_attribute<"getLogger">(args, args.global<"logging">());
    return vx::call(get_logger, {args.global<"__name__">()});
}

// `self.<name> = value`.
template <vx::Literal Name> void store(const vx::Args &args, nb::handle value) {
    vx::set_attribute(args[0], args.id<Name>(), value);
}

nb::object manager_init(const vx::Args &args) {
    nb::int_ timeout = args.integer(2);
    nb::int_ max_wait = args.integer(3);
    double poll_interval = args.real(4);
    nb::str base_url = args.str(1);
    nb::handle logger = args[5];

    store<"base_url">(args, without_trailing_slashes(base_url));
    store<"reboot_api">(args, endpoint(args, args.id<kRebootPath>()));
    store<"stats_api">(args, endpoint(args, args.id<kStatsPath>()));
    store<"timeout">(args, timeout);
    store<"max_wait">(args, max_wait);
    store<"poll_interval">(args, nb::float_(poll_interval));
    store<"flag">(args, vx::concat({args.id<kFlagPrefix>(), base_url, args.id<kFlagSuffix>()}));
    store<"logger">(args, vx::truth(logger) ? nb::borrow(logger) : default_logger(args));
    return nb::none();
}

// --- trigger_reboot ----------------------------------------------------------

// A `debug` line with the flag and the restart URL.
void log_reboot_outcome(const vx::Args &args, nb::handle format) {
    nb::object debug = logger_method<"debug">(args);
    nb::object flag = attribute<"flag">(args);
    nb::object url = attribute<"reboot_api">(args);
    vx::call(debug, {format, shown(flag, Shape::text, {url}), shown(url, Shape::url)});
}

// A failure logged with `str(e)` between the flag and the URL; the text may
// quote the URL that was requested, or the one about to be logged.
void log_reboot_failure(const vx::Args &args, nb::handle format, nb::handle exception, nb::handle requested_url) {
    nb::object debug = logger_method<"debug">(args);
    nb::object flag = attribute<"flag">(args);
    nb::object text = str_of(args, exception);
    nb::object url = attribute<"reboot_api">(args);
    vx::call(debug, {format, shown(flag, Shape::text, {requested_url, url}),
                     shown(text, Shape::text, {requested_url, url}), shown(url, Shape::url)});
}

// `if "Remote end closed connection" in str(e):`
void handle_reboot_connection_error(const vx::Args &args, nb::handle exception, nb::handle requested_url) {
    nb::object text = str_of(args, exception);
    int remote_closed = PySequence_Contains(text.ptr(), args.id<kRemoteClosed>().ptr());
    if (remote_closed < 0)
        throw nb::python_error();
    if (remote_closed)
        log_reboot_outcome(args, args.id<kRebootAccepted>());
    else
        log_reboot_failure(args, args.id<kRebootConnectionError>(), exception, requested_url);
}

nb::object trigger_reboot(const vx::Args &args) {
    nb::object requested_url;
    nb::object exception = vx::run_protected([&] {
        http_get<"reboot_api">(args, requested_url);
        log_reboot_outcome(args, args.id<kRebootCalled>());
    });
    if (!exception.is_valid())
        return nb::none();

    vx::HandlingScope handling(exception);
    if (is_connection_error(args, exception))
        handle_reboot_connection_error(args, exception, requested_url);
    else if (is_exception(args, exception))
        log_reboot_failure(args, args.id<kRebootFailed>(), exception, requested_url);
    else
        vx::reraise(std::move(exception));
    return nb::none();
}

// --- wait_service_ready ------------------------------------------------------

// `time.<function>`, with `time` looked up now.
template <vx::Literal Function> nb::object time_function(const vx::Args &args) {
    return module_attribute<Function>(args, args.global<"time">());
}

nb::object wall_clock(const vx::Args &args) {
    return vx::call(time_function<"time">(args), {});
}

// time.time() - start_time < self.max_wait, evaluated afresh.
bool within_budget(const vx::Args &args, nb::handle start_time) {
    nb::object now = wall_clock(args);
    nb::object elapsed = vx::number_op(PyNumber_Subtract, now, start_time);
    return vx::compare(elapsed, attribute<"max_wait">(args), Py_LT);
}

void log_poll_start(const vx::Args &args) {
    nb::object debug = logger_method<"debug">(args);
    nb::object flag = attribute<"flag">(args);
    nb::object url = attribute<"stats_api">(args);
    nb::object max_wait = attribute<"max_wait">(args);
    vx::call(debug, {args.id<kPollStart>(), shown(flag, Shape::text, {url}), shown(url, Shape::url), max_wait});
}

void log_poll_timed_out(const vx::Args &args) {
    nb::object error = logger_method<"error">(args);
    nb::object flag = attribute<"flag">(args);
    nb::object max_wait = attribute<"max_wait">(args);
    vx::call(error, {args.id<kPollTimedOut>(), shown(flag, Shape::text), max_wait});
}

template <vx::Literal Level> void log_with_flag(const vx::Args &args, nb::handle format) {
    nb::object method = logger_method<Level>(args);
    nb::object flag = attribute<"flag">(args);
    vx::call(method, {format, shown(flag, Shape::text)});
}

// One readiness request; true when the service answered 200.
bool service_answers(const vx::Args &args, nb::object &requested_url) {
    nb::object response = http_get<"stats_api">(args, requested_url);
    if (vx::compare(nb::getattr(response, args.id<"status_code">()), nb::int_(200), Py_EQ)) {
        log_with_flag<"debug">(args, args.id<kServiceReady>());
        return true;
    }
    nb::object debug = logger_method<"debug">(args);
    nb::object flag = attribute<"flag">(args);
    nb::object status = nb::getattr(response, args.id<"status_code">());
    vx::call(debug, {args.id<kBadStatus>(), shown(flag, Shape::text), status});
    return false;
}

// Failed readiness requests go to standard output, not to the logger:
// `print(f"{self.flag}<suffix>")` for a refused connection, and
// `print(f"{self.flag}<suffix>{str(e)}")` for any other Exception.
void report_failed_request(const vx::Args &args, nb::handle exception, nb::handle requested_url) {
    vx::HandlingScope handling(exception);
    bool refused = is_connection_error(args, exception);
    if (!refused && !is_exception(args, exception))
        vx::reraise(nb::borrow(exception));
    nb::object print = args.global<"print">();
    nb::object flag = vx::formatted(attribute<"flag">(args));
    nb::object line = refused ? vx::concat({flag, args.id<kNotListening>()})
                              : vx::concat({flag, args.id<kRequestFailed>(), vx::formatted(str_of(args, exception))});
    vx::call(print, {shown(line, Shape::text, {requested_url})});
}

// `time.sleep(self.poll_interval)`.
void pause(const vx::Args &args) {
    nb::object sleep = time_function<"sleep">(args);
    vx::call(sleep, {attribute<"poll_interval">(args)});
}

nb::object wait_service_ready(const vx::Args &args) {
    nb::object start_time = wall_clock(args);
    log_poll_start(args);
    while (within_budget(args, start_time)) {
        bool ready = false;
        nb::object requested_url;
        nb::object exception = vx::run_protected([&] { ready = service_answers(args, requested_url); });
        if (ready)
            return nb::bool_(true);
        if (exception.is_valid())
            report_failed_request(args, exception, requested_url);
        pause(args);
    }
    log_poll_timed_out(args);
    return nb::bool_(false);
}

// --- run_reboot_and_wait -----------------------------------------------------

nb::object run_reboot_and_wait(const vx::Args &args) {
    vx::call(attribute<"trigger_reboot">(args), {});
    nb::object ready = vx::call(attribute<"wait_service_ready">(args), {});
    if (vx::truth(ready))
        log_with_flag<"debug">(args, args.id<kCycleDone>());
    else
        log_with_flag<"error">(args, args.id<kCycleTimedOut>());
    return ready;
}

void add_manager_class(const vx::ModuleContext &module) {
    vx::ClassBuilder manager(module, "ComfyUIManager", kClassDoc);
    manager.method({.name = "__init__",
                    .implementation = manager_init,
                    .params = {{"self"},
                               {"base_url", "str", nb::str(kDefaultBaseUrl)},
                               {"timeout", "int", nb::int_(5)},
                               {"max_wait_seconds", "int", nb::int_(60)},
                               {"poll_interval", "float", nb::float_(2.0)},
                               {"logger", "Optional[logging.Logger]", nb::none()}},
                    .source_line = __LINE__});
    manager.method({.name = "trigger_reboot",
                    .implementation = trigger_reboot,
                    .params = {{"self"}},
                    .doc = kTriggerRebootDoc,
                    .return_annotation = "None",
                    .source_line = __LINE__});
    manager.method({.name = "wait_service_ready",
                    .implementation = wait_service_ready,
                    .params = {{"self"}},
                    .doc = kWaitServiceReadyDoc,
                    .return_annotation = "bool",
                    .source_line = __LINE__});
    manager.method({.name = "run_reboot_and_wait",
                    .implementation = run_reboot_and_wait,
                    .params = {{"self"}},
                    .doc = kRunRebootAndWaitDoc,
                    .return_annotation = "bool",
                    .source_line = __LINE__});
    manager.finish();
}

} // namespace

// The module keeps nothing beyond its names: every object it uses is looked
// up when it is used.
VX_MODULE(halvane, vx::ModuleState, kSource, module) {
    module.bind("__doc__", nb::str(kModuleDoc));
    module.bind("time", module.import("time"));
    module.bind("logging", module.import("logging"));
    module.bind("requests", module.import("requests"));
    module.bind_from("typing", {"Optional"});
    add_manager_class(module);
}
