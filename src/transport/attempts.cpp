/*
 * Sends one JSON body to the service, trying again after ordinary failures. Each attempt reads the
 * URL and headers from g_softPara, copies them into a C++ request, and waits for the network
 * without the interpreter lock. Preparation and transport errors alike become Python exceptions,
 * which the loop logs before the next attempt. The first reply ends the loop. Apart from that
 * wait, the code must run with the interpreter lock held.
 */
#include "transport/attempts.hpp"

#include <chrono>

#include "py/released_lock.hpp"
#include "py/text.hpp"
#include "state/global.hpp"
#include "state/state.hpp"
#include "transport/host_json.hpp"

namespace keltra::transport {

namespace {

constexpr auto kInterruptCheckInterval = std::chrono::milliseconds(50);

// A header name or value as sent: str (Latin-1, as HTTP/1.1 carries it) or
// bytes, free of CR, LF and NUL. The value itself is never put in a message:
// it may be the session token.
std::string header_part(PyObject* part, PyObject* name, const char* which) {
    std::string bytes;
    if (PyUnicode_Check(part)) {
        py::Ref latin1 = py::require(PyUnicode_AsLatin1String(part));  // UnicodeEncodeError
        bytes.assign(PyBytes_AS_STRING(latin1.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(latin1.get())));
    } else if (PyBytes_Check(part)) {
        bytes.assign(PyBytes_AS_STRING(part), static_cast<std::size_t>(PyBytes_GET_SIZE(part)));
    } else {
        py::raise_format(PyExc_TypeError,
                         "invalid header %R: the %s must be str or bytes, not %.100s", name, which,
                         Py_TYPE(part)->tp_name);
    }
    // Tested after conversion, so str and bytes meet the same rule. A CR or LF let through would
    // end the header line early and start another.
    if (!http::header_is_clean(bytes)) {
        py::raise_format(PyExc_ValueError, "invalid header %R: the %s holds CR, LF or NUL", name,
                         which);
    }
    return bytes;
}

void add_header(http::Request& request, PyObject* name, PyObject* value) {
    std::string name_bytes = header_part(name, name, "name");
    if (!http::is_token(name_bytes)) {
        py::raise_format(PyExc_ValueError, "invalid header %R: the name is not an HTTP token",
                         name);
    }
    // The value is converted before anything is appended, so a refused value leaves no half-added
    // header. Repeated names stay separate entries, in the order given.
    request.headers.emplace_back(std::move(name_bytes), header_part(value, name, "value"));
}

void add_headers(http::Request& request, PyObject* headers) {
    // An exact dict is walked in place with borrowed references. Any other mapping, a dict
    // subclass included, is asked for its items(), which it may override.
    if (PyDict_CheckExact(headers)) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(headers, &position, &name, &value)) {
            add_header(request, name, value);
        }
        return;
    }
    // The result is a list whatever kind of iterable items() returned, so the list macros apply.
    // Its elements can still be anything, hence the tuple test in the loop.
    py::Ref items = py::require(PyMapping_Items(headers));
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            py::raise(PyExc_TypeError, "headers.items() must give (name, value) pairs");
        }
        add_header(request, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    }
}

// Accepts str as UTF-8, or bytes unchanged. The text is copied because the caller's reference to
// the attribute ends with the statement that calls this.
std::string url_text(PyObject* url) {
    std::string text;
    if (PyUnicode_Check(url)) {
        text = std::string(py::utf8_of(url));
    } else if (PyBytes_Check(url)) {
        text.assign(PyBytes_AS_STRING(url), static_cast<std::size_t>(PyBytes_GET_SIZE(url)));
    } else {
        py::raise_format(PyExc_TypeError, "the service URL must be str, not %.100s",
                         Py_TYPE(url)->tp_name);
    }
    if (!http::header_is_clean(text)) {
        py::raise(PyExc_ValueError, "the service URL holds CR, LF or NUL");
    }
    return text;
}

// TimeoutError and ConnectionError are subclasses of OSError, so every kind except InvalidUrl ends
// up as some OSError.
PyObject* python_class_of(http::FailureKind kind) {
    switch (kind) {
        case http::FailureKind::Timeout:
            return PyExc_TimeoutError;
        case http::FailureKind::Connection:
            return PyExc_ConnectionError;
        case http::FailureKind::InvalidUrl:
            return PyExc_ValueError;
        case http::FailureKind::Interrupted:
        case http::FailureKind::Other:
            break;
    }
    return PyExc_OSError;
}

// Runs the exchange without the interpreter lock. Every 50 ms of waiting the
// thread takes the lock back for a moment to run signal handlers (which only
// the main thread runs), so Ctrl-C ends the wait promptly; the handler's
// exception is then raised.
http::Reply post_released(http::ChannelPool& channels, const http::Request& request) {
    // Carries a signal handler's exception out of the wait. It is fetched while the lock is
    // briefly held and restored once the lock is back for good.
    std::optional<py::FetchedError> pending;
    auto last_check = std::chrono::steady_clock::now();
    http::Outcome outcome;
    {
        // Taken and given back with the lock held, so a fork never finds the
        // pool's mutex held by another thread.
        const http::ChannelLease lease(channels, request.url);
        // Declared after the lease so that it is destroyed first: the lock must be held again
        // before the lease ends.
        py::ReleasedLock released;
        auto interrupted = [&]() -> bool {
            const auto now = std::chrono::steady_clock::now();
            // A poll 30 ms after the last check returns at once without touching the lock; one at
            // 60 ms takes it and restarts the interval from that moment.
            if (now - last_check < kInterruptCheckInterval) {
                return false;
            }
            last_check = now;
            return released.holding([&] {
                if (PyErr_CheckSignals() == 0) {
                    return false;
                }
                pending = py::FetchedError::fetch();
                return true;
            });
        };
        outcome = http::post(lease.channel(), request, interrupted);
    }
    // Tested before the outcome, so a handler's exception wins even over a reply that has arrived.
    if (pending) {
        pending->restore();
        throw py::PythonError{};
    }
    if (outcome.reply) {
        return std::move(*outcome.reply);
    }
    // Relies on http::post setting a failure whenever it gives no reply; the optional is not
    // tested here.
    const http::Failure& failure = *outcome.failure;
    py::raise(python_class_of(failure.kind), failure.message.c_str());
}

// One line naming the exception: "ConnectionError: Failed to connect ...".
std::string describe(PyObject* exception) {
    std::string line = Py_TYPE(exception)->tp_name;
    PyObject* text = PyObject_Str(exception);
    if (text == nullptr) {
        // An exception whose __str__ fails is described by its type name alone. The new error is
        // cleared so that it does not linger while the original failure is being logged.
        PyErr_Clear();
        return line;
    }
    py::Ref owned = py::Ref::steal(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return line;
    }
    if (size > 0) {
        line.append(": ").append(data, static_cast<std::size_t>(size));
    }
    // Each line-break character becomes one space, so a ValueError with text "a\r\nb" gives
    // "ValueError: a  b", with two spaces.
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

// The set exception, with this module's frame first, is formatted by the
// host's traceback.format_exc and written as one ERROR record, through the
// global logger's error() called from the module's own frame.
std::string log_failed_attempt(PyObject* module) {
    // Must come before the fetch, while the exception is still set for the frame to be added to.
    py::add_traceback_frame("Keltra.__kt_post");
    const py::FetchedError failure = py::FetchedError::fetch();
    PyObject* exception = failure.value.get();
    // format_exc prints the traceback held by the exception object, so the one fetched beside it
    // is attached first.
    if (failure.traceback) {
        py::require_status(PyException_SetTraceback(exception, failure.traceback.get()));
    }
    std::string description = describe(exception);

    const Names& names = state_of(module).names;
    py::Ref traceback_module = global(module, names.traceback);
    // format_exc reads the exception being handled, not the pending error, so the failure is
    // installed as handled for that one call. The previous one is put back before the result is
    // checked, so a throw cannot leave the wrong exception in place.
    py::Ref previous = py::Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exception);
    PyObject* text = PyObject_CallMethodNoArgs(traceback_module.get(), names.format_exc);
    PyErr_SetHandledException(previous.get());
    py::Ref record = py::require(text);
    py::Ref logger = global(module, names.logger);
    py::call(state_of(module).log_error, logger.get(), record.get());
    return description;
}

}  // namespace

AttemptsOutcome post_with_retries(PyObject* module, PyObject* body) {
    const Names& names = state_of(module).names;
    AttemptsOutcome outcome;
    // Stays empty if serialisation fails, so the next attempt serialises again; once filled, it is
    // reused.
    std::optional<std::string> body_text;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        try {
            http::Request request;
            // Read inside the loop, so a host that changes the URL or headers after a failure
            // affects the next attempt.
            py::Ref soft_para = global(module, names.g_softPara);
            request.url = url_text(py::get_attr(soft_para.get(), names.url).get());
            add_headers(request, py::get_attr(soft_para.get(), names.headers).get());
            if (!body_text) {
                body_text = std::string(py::utf8_of(json_dumps(module, body).get()));
            }
            request.body = *body_text;
            if (const auto problem = http::apply_environment(request)) {
                py::raise(PyExc_ValueError, problem->c_str());
            }
            // After an earlier failure, last_failure still holds its text when a reply is
            // returned, so callers must test reply, not last_failure.
            outcome.reply = post_released(*state_of(module).channels, request);
            return outcome;
        } catch (const py::PythonError&) {
            // The Python error is still set at this point; rethrowing leaves it in place for the
            // caller.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
        }
        // Runs outside the try, so an error raised while logging, such as a missing `logger`
        // global, ends the loop and reaches the caller.
        outcome.last_failure = log_failed_attempt(module);
    }
    return outcome;
}

}  // namespace keltra::transport
