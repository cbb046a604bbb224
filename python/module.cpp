// SPDX-License-Identifier: Apache-2.0
// tethy._tethy: the peer library for Python. Thin on purpose: it opens, sends and waits
// through the library with the GIL released and hands back plain results; the exceptions and
// the Reply objects live in tethy/__init__.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tethy/Frames.h"
#include "tethy/Peer.h"
#include "tethy/Ports.h"

namespace py = pybind11;
using namespace tethy::peer;

namespace {

// reconnect() is called in slices this long, so that Ctrl-C ends its wait too.
constexpr auto kReconnectSlice = std::chrono::milliseconds(100);

py::object membersObject(const std::optional<Members>& members) {
    if (!members) {
        return py::none();
    }
    py::list out;
    for (const auto& kv : *members) {
        out.append(py::make_tuple(py::bytes(kv.first), py::bytes(kv.second)));
    }
    return std::move(out);
}

// (code, text, members or None): what tethy.Frame is made of.
py::tuple frameTuple(const Frame& f) {
    return py::make_tuple(f.code, py::bytes(f.text), membersObject(membersOf(f)));
}

// (frames, pushed out, stray bytes, old-protocol text)
py::tuple unaskedTuple(const Unasked& u) {
    py::list frames;
    for (const Frame& f : u.frames) {
        frames.append(frameTuple(f));
    }
    return py::make_tuple(frames, u.pushedOut, u.strayBytes, py::bytes(u.text));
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
        case Result::RequestTooLong:
            return "requesttoolong";
        case Result::Interrupted:
            return "interrupted";
    }
    return "unknown";
}

const char* openFailureName(Peer::OpenFailure why) {
    switch (why) {
        case Peer::OpenFailure::Busy:
            return "busy";
        case Peer::OpenFailure::Permission:
            return "permission";
        case Peer::OpenFailure::Missing:
            return "missing";
        case Peer::OpenFailure::Other:
            break;
    }
    return "other";
}

// Whether a Python signal handler raised (KeyboardInterrupt): then the wait ends and the
// exception stays set for the caller.
bool pythonSignalRaised() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

class PyPeer {
    // One Peer is for one thread at a time: a second caller gets an error, never a race on
    // the port (or a close under a running wait).
    class InUse {
      public:
        explicit InUse(std::mutex& m) : lock_(m, std::try_to_lock) {
            if (!lock_.owns_lock()) {
                throw std::runtime_error("the Peer is in use by another thread");
            }
        }

      private:
        std::unique_lock<std::mutex> lock_;
    };

  public:
    explicit PyPeer(std::unique_ptr<Peer> peer) : peer_(std::move(peer)), device_(peer_->device()) {
        // A signal interrupts the library's poll; Python's handler runs here, with the GIL.
        peer_->onInterrupt(pythonSignalRaised);
    }

    // (PyPeer or None, failure kind, message)
    static py::tuple open(const std::string& device, uint32_t baud) {
        std::string error;
        Peer::OpenFailure why = Peer::OpenFailure::Other;
        std::unique_ptr<Peer> peer;
        {
            py::gil_scoped_release nogil;
            peer = Peer::open(device, baud, error, why);
        }
        return result(std::move(peer), why, error);
    }

    static py::tuple reconnect(const std::string& device, uint32_t baud, double timeout) {
        const auto deadline = Clock::now() + toMs(timeout);
        std::string error;
        Peer::OpenFailure why = Peer::OpenFailure::Other;
        for (;;) {
            std::unique_ptr<Peer> peer;
            {
                py::gil_scoped_release nogil;
                peer = Peer::reconnect(
                    device, baud, std::min(deadline, Clock::now() + kReconnectSlice), error, why);
            }
            if (peer || Clock::now() >= deadline) {
                return result(std::move(peer), why, error);
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }

    // (result, reply frame or None, burst bytes, error)
    py::tuple request(uint16_t code, const std::string& payload, double timeout) {
        InUse inUse(use_);
        Peer& p = live();
        Exchange e;
        {
            py::gil_scoped_release nogil;
            e = timeout < 0 ? p.request(code, payload) : p.request(code, payload, toMs(timeout));
        }
        return exchange(e);
    }

    py::tuple listen(const std::vector<uint16_t>& codes, double timeout) {
        InUse inUse(use_);
        Peer& p = live();
        Exchange e;
        {
            py::gil_scoped_release nogil;
            e = p.listen(codes, Clock::now() + toMs(timeout));
        }
        return exchange(e);
    }

    // Bytes as they are in one write, then everything until a quiet spell.
    py::tuple burst(const std::string& bytes, double timeout) {
        InUse inUse(use_);
        Peer& p = live();
        Exchange e;
        {
            py::gil_scoped_release nogil;
            const auto deadline = Clock::now() + toMs(timeout);
            if (p.send(bytes, deadline, e.error)) {
                e = p.awaitBurst(deadline);
            } else {
                e.result =
                    bytes.size() > kMaxRequestBytes ? Result::RequestTooLong : Result::WriteFailed;
            }
        }
        return exchange(e);
    }

    py::tuple send(const std::string& bytes, double timeout) {
        InUse inUse(use_);
        Peer& p = live();
        std::string error;
        bool sent = false;
        {
            py::gil_scoped_release nogil;
            sent = p.send(bytes, Clock::now() + toMs(timeout), error);
        }
        const char* what = sent                              ? "sent"
                           : bytes.size() > kMaxRequestBytes ? "requesttoolong"
                                                             : "writefailed";
        return py::make_tuple(what, py::none(), py::bytes(), error);
    }

    py::tuple waiting() {
        InUse inUse(use_);
        Peer& p = live();
        Unasked u;
        {
            py::gil_scoped_release nogil;
            u = p.waiting();
        }
        return unaskedTuple(u);
    }

    // Frames that step() completed, and whether the link hung up (with why).
    py::tuple step() {
        InUse inUse(use_);
        Peer& p = live();
        Step s;
        {
            py::gil_scoped_release nogil;
            s = p.step();
        }
        py::list frames;
        for (const Frame& f : s.frames) {
            frames.append(frameTuple(f));
        }
        return py::make_tuple(frames, s.hungUp, s.error);
    }

    int fileno() {
        InUse inUse(use_);
        return live().fileno();
    }
    int nextStepMs() {
        InUse inUse(use_);
        return live().nextStepMs();
    }

    void close() {
        InUse inUse(use_);
        py::gil_scoped_release nogil;
        peer_.reset();
    }
    bool closed() const { return !peer_; }
    const std::string& device() const { return device_; }

  private:
    static py::tuple result(std::unique_ptr<Peer> peer, Peer::OpenFailure why,
                            const std::string& error) {
        if (!peer) {
            return py::make_tuple(py::none(), openFailureName(why), error);
        }
        return py::make_tuple(std::make_shared<PyPeer>(std::move(peer)), "", "");
    }
    static py::tuple exchange(const Exchange& e) {
        if (e.result == Result::Interrupted && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return py::make_tuple(
            resultName(e.result),
            e.result == Result::Reply ? py::object(frameTuple(e.reply)) : py::none(),
            py::bytes(e.bytes), e.error);
    }
    static std::chrono::milliseconds toMs(double seconds) {
        return std::chrono::milliseconds(static_cast<long long>(std::max(seconds, 0.0) * 1000.0));
    }
    Peer& live() {
        if (!peer_) {
            throw py::value_error("the port is closed");
        }
        return *peer_;
    }

    std::unique_ptr<Peer> peer_;
    std::string device_;
    std::mutex use_;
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

// (payload or None, problem)
py::tuple payload(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string problem;
    const auto p = makePayload(Members(members.begin(), members.end()), &problem);
    return p ? py::make_tuple(py::bytes(*p), "") : py::make_tuple(py::none(), problem);
}

py::list ports(const std::string& extra) {
    std::vector<PortInfo> found;
    {
        py::gil_scoped_release nogil;
        found = listPorts(extra);
    }
    py::list out;
    for (const PortInfo& p : found) {
        py::dict d;
        d["device"] = p.device;
        d["by_id"] = p.byId;
        d["driver"] = p.driver;
        d["vendor_id"] = p.vendorId;
        d["product_id"] = p.productId;
        d["manufacturer"] = p.manufacturer;
        d["product"] = p.product;
        d["serial"] = p.serial;
        out.append(d);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_tethy, m) {
    m.doc() = "The tethy peer library's binding; use the package tethy.";
    py::class_<PyPeer, std::shared_ptr<PyPeer>>(m, "Port")
        .def_static("open", &PyPeer::open)
        .def_static("reconnect", &PyPeer::reconnect)
        .def("request", &PyPeer::request)
        .def("listen", &PyPeer::listen)
        .def("burst", &PyPeer::burst)
        .def("send", &PyPeer::send)
        .def("waiting", &PyPeer::waiting)
        .def("step", &PyPeer::step)
        .def("fileno", &PyPeer::fileno)
        .def("next_step_ms", &PyPeer::nextStepMs)
        .def("close", &PyPeer::close)
        .def_property_readonly("closed", &PyPeer::closed)
        .def_property_readonly("device", &PyPeer::device);
    m.def("meaning", &meaning);
    m.def("payload", &payload);
    m.def("ports", &ports, py::arg("extra") = std::string());
    m.def(
        "replies_to",
        [](uint16_t code, bool afterRestart) { return repliesTo(code, afterRestart); },
        py::arg("code"), py::arg("after_restart") = false);
    m.def(
        "default_timeout",
        [](uint16_t code, bool afterRestart) {
            return static_cast<double>(defaultTimeout(code, afterRestart).count()) / 1000.0;
        },
        py::arg("code"), py::arg("after_restart") = false);
    m.def("is_secret_member", &isSecretMember);
    m.attr("MAX_REQUEST_BYTES") = kMaxRequestBytes;
    m.attr("MAX_REPLY_BYTES") = kMaxReplyBytes;
    m.attr("MAX_WAITING_BYTES") = kMaxWaitingBytes;
}
