// SPDX-License-Identifier: Apache-2.0
// tethy._tethy: the peer library for Python. Thin on purpose: it opens, sends and waits
// through the library with the GIL released and hands back plain results; the exceptions and
// the payload dict live in tethy/__init__.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tethy/Peer.h"

namespace py = pybind11;
using namespace tethy::peer;

namespace {

// Longest single wait before the module looks at Python's signals: Ctrl-C acts within it.
constexpr int kSignalCheckMs = 50;

// Thrown out of a wait when a Python signal handler raised; the library's waits unwind
// through it and the port stays open with its settings.
struct Interrupted {};

py::tuple frameTuple(const Frame& f) {
    py::list members;
    if (auto m = membersOf(f)) {
        for (const auto& kv : *m) {
            members.append(py::make_tuple(py::bytes(kv.first), py::bytes(kv.second)));
        }
    } else {
        members = py::list();
    }
    return py::make_tuple(f.code, py::bytes(f.text),
                          membersOf(f).has_value() ? py::object(members) : py::none());
}

py::list unaskedList(const Unasked& u) {
    py::list out;
    for (const Frame& f : u.frames) {
        out.append(frameTuple(f));
    }
    return out;
}

const char* resultName(Result r) {
    switch (r) {
        case Result::Reply:
            return "reply";
        case Result::Confirmed:
            return "confirmed";
        case Result::Burst:
            return "burst";
        case Result::TimedOut:
            return "timeout";
        case Result::HungUp:
            return "hangup";
        case Result::TooLong:
            return "toolong";
        case Result::WriteFailed:
            return "writefailed";
    }
    return "unknown";
}

// (result, reply frame tuple or None, raw bytes, unasked frames, unasked count, error)
py::tuple exchangeTuple(const Exchange& e, const Unasked& before) {
    py::list unasked = unaskedList(before);
    for (auto item : unaskedList(e.unasked)) {
        unasked.append(item);
    }
    py::object reply = py::none();
    if (e.result == Result::Reply) {
        reply = frameTuple(e.reply);
    }
    return py::make_tuple(resultName(e.result), reply, py::bytes(e.bytes), unasked,
                          before.count + e.unasked.count, e.error);
}

class PyPeer {
  public:
    static py::tuple open(const std::string& device, uint32_t baud) {
        std::string error;
        Peer::OpenFailure why = Peer::OpenFailure::Other;
        std::unique_ptr<Peer> peer;
        {
            py::gil_scoped_release nogil;
            peer = Peer::open(device, baud, error, why);
        }
        if (!peer) {
            const char* kind = why == Peer::OpenFailure::Busy         ? "busy"
                               : why == Peer::OpenFailure::Permission ? "permission"
                                                                      : "other";
            return py::make_tuple(py::none(), kind, error);
        }
        return py::make_tuple(std::make_shared<PyPeer>(std::move(peer), device), "", "");
    }

    PyPeer(std::unique_ptr<Peer> peer, std::string device)
        : peer_(std::move(peer)), device_(std::move(device)) {
        // Each wait is cut into short ones; between them the GIL is taken for a moment to run
        // Python's signal handlers (KeyboardInterrupt ends the wait).
        peer_->onWait([](int ms) {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                throw Interrupted{};
            }
            return ms < 0 || ms > kSignalCheckMs ? kSignalCheckMs : ms;
        });
    }

    py::tuple request(uint16_t code, const std::string& payload, double timeout) {
        Peer& p = live();
        Exchange e;
        Unasked before;
        run([&] { e = p.request(code, payload, toMs(timeout), &before); });
        return exchangeTuple(e, before);
    }

    py::tuple listen(const std::vector<uint16_t>& codes, double timeout) {
        Peer& p = live();
        Exchange e;
        run([&] { e = p.listen(codes, deadline(timeout)); });
        return exchangeTuple(e, {});
    }

    py::tuple burst(const std::string& bytes, double timeout) {
        Peer& p = live();
        Exchange e;
        run([&] {
            const auto d = deadline(timeout);
            if (!p.send(bytes, d, e.error)) {
                e.result = Result::WriteFailed;
                return;
            }
            e = p.awaitBurst(d);
        });
        return exchangeTuple(e, {});
    }

    py::tuple waiting() {
        Peer& p = live();
        Unasked u;
        run([&] { u = p.waiting(); });
        return py::make_tuple(unaskedList(u), u.count, py::bytes(u.text));
    }

    void close() {
        py::gil_scoped_release nogil;
        peer_.reset();
    }
    bool closed() const { return !peer_; }
    const std::string& device() const { return device_; }

  private:
    Peer& live() {
        if (!peer_) {
            throw py::value_error("the port is closed");
        }
        return *peer_;
    }
    static std::chrono::milliseconds toMs(double seconds) {
        return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    }
    static Clock::time_point deadline(double seconds) { return Clock::now() + toMs(seconds); }
    template <typename F>
    void run(F&& f) {
        try {
            py::gil_scoped_release nogil;
            f();
        } catch (const Interrupted&) {
            throw py::error_already_set();
        }
    }

    std::unique_ptr<Peer> peer_;
    std::string device_;
};

py::tuple meaning(uint16_t code) {
    using Outcome = decltype(Meaning{}.outcome);
    const Meaning m = meaningOf(code);
    const char* outcome = m.outcome == Outcome::Success   ? "success"
                          : m.outcome == Outcome::Failure ? "failure"
                                                          : "other";
    return py::make_tuple(m.command ? py::object(py::str(m.command)) : py::none(),
                          m.status ? py::object(py::str(m.status)) : py::none(), outcome);
}

}  // namespace

PYBIND11_MODULE(_tethy, m) {
    m.doc() = "The tethy peer library's binding; use the package tethy.";
    py::class_<PyPeer, std::shared_ptr<PyPeer>>(m, "Port")
        .def_static("open", &PyPeer::open)
        .def("request", &PyPeer::request)
        .def("listen", &PyPeer::listen)
        .def("burst", &PyPeer::burst)
        .def("waiting", &PyPeer::waiting)
        .def("close", &PyPeer::close)
        .def_property_readonly("closed", &PyPeer::closed)
        .def_property_readonly("device", &PyPeer::device);
    m.def("meaning", &meaning);
    m.def(
        "replies_to",
        [](uint16_t code, bool afterRestart) { return repliesTo(code, afterRestart); },
        py::arg("code"), py::arg("after_restart") = false);
    m.def("is_secret_member", &isSecretMember);
    m.attr("MAX_REPLY_BYTES") = kMaxReplyBytes;
}
