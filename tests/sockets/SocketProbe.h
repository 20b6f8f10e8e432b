// An event socket that records its notices and runs a test's handlers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit::test {

template <class Base>
class Probe : public Base {
 public:
  using Handler = std::function<void(Probe&, int error)>;

  Handler onReceive;
  Handler onAccept;
  Handler onClose;
  Handler onConnect;
  Handler onSend;
  std::atomic<bool>* destroyed = nullptr;  // set when the object goes

  std::atomic<int> receives{0};
  std::atomic<int> accepts{0};
  std::atomic<int> closes{0};
  std::atomic<int> connects{0};
  std::atomic<int> sends{0};
  std::atomic<int> closeError{-1};
  std::atomic<int> connectError{-1};
  // Every notice in order, one letter each: R receive, A accept, C close,
  // N connect, S send.
  std::string order;

  ~Probe() override {
    if (destroyed != nullptr) {
      destroyed->store(true);
    }
  }

  // Takes everything waiting, for handlers that consume all they see.
  std::string Drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const int n = this->Receive(buffer, sizeof buffer, 0);
      if (n <= 0) {
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void OnReceive(int error) override { Note('R', receives, onReceive, error); }
  void OnAccept(int error) override { Note('A', accepts, onAccept, error); }
  void OnClose(int error) override {
    closeError = error;
    Note('C', closes, onClose, error);
  }
  void OnConnect(int error) override {
    connectError = error;
    Note('N', connects, onConnect, error);
  }
  void OnSend(int error) override { Note('S', sends, onSend, error); }

 private:
  // The handler runs last: it may destroy this object.
  void Note(char letter, std::atomic<int>& count, const Handler& handler, int error) {
    order.push_back(letter);
    ++count;
    if (handler) {
      const Handler run = handler;
      run(*this, error);
    }
  }
};

using AsyncProbe = Probe<CAsyncSocket>;
using BlockingProbe = Probe<CSocket>;

}  // namespace wirekit::test
