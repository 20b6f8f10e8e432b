// `wirekit text`: a peer for the zero-terminated text messages of
// CNetTextListener and CNetTextNode.
//
//   wirekit text listen PORT [--bind ADDR] [--json] [--parse]
//   wirekit text send HOST PORT [TEXT...] [--wait MS] [--connect-timeout MS]
//
// A node receives texts of at most 2047 bytes (2048 with the zero), so
// `send` refuses a longer one before it goes: nothing of it is sent, and the
// command fails. SIGINT and SIGTERM end `listen` with exit code 128 + the
// signal's number.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Command.h"
#include "ConnectRetry.h"
#include "NetOptions.h"
#include "ParsePrint.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::tool {
namespace {

// Posted to the command's own thread when a peer's connection has ended,
// so that its node is released outside its own handlers.
constexpr UINT kWmPeerEnded = WM_USER + 1;

struct ListenOptions {
  int port = 0;
  std::string bind;
  bool json = false;
  bool parse = false;
  TlsOptions tls;
};

struct SendOptions {
  std::string host;
  int port = 0;
  std::vector<std::string> texts;
  int waitMs = 0;
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  TlsOptions tls;
};

// The longest text a node receives: its window less the zero.
constexpr std::size_t kLongestText = CNetTextNode::kWindow - 1;

// Decode would only give an empty message for a text without "<".
bool IsMessageLine(const CString& text) { return text.Find('<') >= 0; }

// One message as the commands print it: the peer, a tab, the text; with
// --parse the decoded message below it. With --json one object a line.
void PrintMessage(const std::string& peer, const CString& text, bool json, bool parse) {
  if (json) {
    nlohmann::ordered_json line = {{"peer", peer}, {"text", BytesToUtf8(text.View())}};
    if (parse) {
      line["message"] = IsMessageLine(text) ? ParseToJson(text.View()) : nlohmann::ordered_json();
    }
    std::cout << line.dump() << '\n' << std::flush;
    return;
  }
  std::cout << peer << '\t' << Printable(text.View(), false) << '\n';
  if (parse) {
    if (IsMessageLine(text)) {
      PrintParseTree(std::cout, text.View());
    } else {
      std::cout << "  (not a property message: no \"<\")\n";
    }
  }
  std::cout << std::flush;
}

std::string PeerOf(CAsyncSocket& socket) {
  CString address;
  UINT port = 0;
  if (!socket.GetPeerNameEx(address, port)) {
    return "?";
  }
  return HostAndPort(address.Str(), static_cast<int>(port));
}

// A node that learns once that its connection has ended, whichever
// notice ended it.
class EndWatchingNode : public CNetTextNode {
 public:
  using CNetTextNode::CNetTextNode;

  void OnReceive(int nErrorCode) override {
    CNetTextNode::OnReceive(nErrorCode);
    NoteEnd();
  }
  void OnClose(int nErrorCode) override {
    CNetTextNode::OnClose(nErrorCode);
    NoteEnd();
  }

 protected:
  virtual void OnEnded() = 0;

 private:
  void NoteEnd() {
    if (m_hSocket == INVALID_SOCKET && !m_bEnded) {
      m_bEnded = true;
      OnEnded();
    }
  }

  bool m_bEnded = false;
};

// A node that tells its owner when its connection has ended.
class PeerNode : public EndWatchingNode {
 public:
  struct Info {
    std::string peer;
    const ListenOptions* options = nullptr;
  };

  explicit PeerNode(const ListenOptions* options) : EndWatchingNode(&PeerNode::OnText, &m_info) {
    m_info.options = options;
  }

  void Accepted() { m_info.peer = PeerOf(*this); }
  const std::string& Peer() const { return m_info.peer; }

 private:
  static void OnText(CString strText, void* pUserData) {
    const Info& info = *static_cast<Info*>(pUserData);
    PrintMessage(info.peer, strText, info.options->json, info.options->parse);
  }

  void OnEnded() override {
    if (!GetTlsError().IsEmpty()) {
      std::cerr << m_info.peer << ": TLS: " << GetTlsError().GetString() << '\n';
    }
    std::cerr << m_info.peer << " closed\n";
    PostThreadMessage(GetCurrentThreadId(), kWmPeerEnded, 0, 0);
  }

  Info m_info;
};

// Ends the calling thread's message loop (WM_QUIT) on SIGINT or SIGTERM,
// or once `limitMs` has passed (negative: no limit). The signals are
// blocked for the whole process and taken by a thread of its own, which
// ends with this object.
class LoopEnd {
 public:
  explicit LoopEnd(int limitMs) : m_owner(GetCurrentThreadId()) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_thread = std::thread([this, limitMs] { Watch(limitMs); });
  }
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;
  // 128 + the signal that ended the loop, or 0 (the limit, or none yet).
  int ExitCode() const { return m_signal.load(); }
  ~LoopEnd() {
    if (!m_done.load()) {
      pthread_kill(m_thread.native_handle(), SIGUSR1);  // wakes the wait
    }
    m_thread.join();
  }

 private:
  void Watch(int limitMs) {
    siginfo_t info{};
    int signal = 0;
    if (limitMs < 0) {
      signal = sigwaitinfo(&m_signals, &info);
    } else {
      const timespec limit{limitMs / 1000, static_cast<long>(limitMs % 1000) * 1000000L};
      signal = sigtimedwait(&m_signals, &info, &limit);
    }
    if (signal == SIGINT || signal == SIGTERM) {
      m_signal.store(128 + signal);
    }
    m_done.store(true);
    if (signal != SIGUSR1) {
      PostThreadMessage(m_owner, WM_QUIT, 0, 0);
    }
  }

  DWORD m_owner;
  sigset_t m_signals{};
  std::atomic<bool> m_done{false};
  std::atomic<int> m_signal{0};
  std::thread m_thread;
};

struct ListenState {
  const ListenOptions* options;
  std::list<std::unique_ptr<PeerNode>> peers;

  void Release() {
    peers.remove_if([](const std::unique_ptr<PeerNode>& p) { return p->m_hSocket == INVALID_SOCKET; });
  }
};

int AcceptPeer(CNetTextListener* pListener, void* pUserData) {
  auto& state = *static_cast<ListenState*>(pUserData);
  auto node = std::make_unique<PeerNode>(state.options);
  if (!node->Create(pListener)) {
    std::cerr << "wirekit text listen: accept failed (error " << WSAGetLastError() << ")\n";
    return 0;
  }
  node->Accepted();
  std::cerr << node->Peer() << " connected\n";
  state.peers.push_back(std::move(node));
  return 1;
}

int RunListen(const ListenOptions& options) {
  LoopEnd end(-1);
  ListenState state{&options, {}};
  CNetTextListener listener;
  listener.SetBindAddress(options.bind.c_str());
  if (!ApplyTls(listener, options.tls, "wirekit text listen")) {
    return kExitFailure;
  }
  if (!listener.Create(options.port, &AcceptPeer, &state)) {
    std::cerr << "wirekit text listen: " << ListenFailure(options.port, WSAGetLastError(), options.bind) << std::endl;
    return kExitFailure;
  }
  CString address;
  UINT port = 0;
  listener.GetSockNameEx(address, port);
  SayListening(static_cast<int>(port));
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == kWmPeerEnded) {
      state.Release();
    } else {
      DispatchMessage(&msg);
    }
  }
  return end.ExitCode();
}

// The replies of the peer, printed as they come; the loop ends early when
// the peer closes.
class ReplyNode : public EndWatchingNode {
 public:
  ReplyNode() : EndWatchingNode(&ReplyNode::OnText, &m_peer) {}
  void Connected() { m_peer = PeerOf(*this); }

 private:
  static void OnText(CString strText, void* pUserData) {
    PrintMessage(*static_cast<std::string*>(pUserData), strText, false, false);
  }
  void OnEnded() override { PostQuitMessage(0); }

  std::string m_peer;
};

// Runs the socket notifications that are ready without waiting, so that
// replies print while we are still sending.
void RunReady() {
  MSG msg{};
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// The text that cannot go, refused with a message: more than a node takes.
bool TooLong(const std::string& text, std::size_t number) {
  if (text.size() <= kLongestText) {
    return false;
  }
  std::cerr << "wirekit text send: text " << number << " is not sent: a text of " << text.size()
            << " bytes is longer than the " << kLongestText << " bytes a node receives" << std::endl;
  return true;
}

int RunSend(const SendOptions& options) {
  for (std::size_t i = 0; i < options.texts.size(); ++i) {
    if (TooLong(options.texts[i], i + 1)) {
      return kExitFailure;  // before anything is sent
    }
  }
  // A node whose connect failed keeps its socket: each attempt has its own.
  std::unique_ptr<ReplyNode> node;
  ConnectRetry retry("wirekit text send", options.host, options.port, options.connectTimeoutMs);
  const int connected = retry.Run(
      [&](int limitMs) {
        node = std::make_unique<ReplyNode>();
        node->SetConnectTimeout(static_cast<DWORD>(limitMs));
        if (!ApplyTls(*node, options.tls, "wirekit text send")) {
          return WSAEINVAL;
        }
        if (node->Create(CString(options.host), options.port) == 1) {
          return 0;
        }
        const int error = WSAGetLastError();
        NoteTlsReason(node->GetTlsError().GetString());
        return error;
      },
      &PlainPause);
  if (connected != 0) {
    return connected;
  }
  node->Connected();
  const auto sendOne = [&](const std::string& text) {
    if (!node->SendText(CString(text))) {
      std::cerr << "wirekit text send: sending to " << retry.Where() << " failed" << std::endl;
      return false;
    }
    RunReady();
    return true;
  };
  if (!options.texts.empty()) {
    for (const std::string& text : options.texts) {
      if (!sendOne(text)) {
        return kExitFailure;
      }
    }
  } else {
    std::string line;
    for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
      if (!std::cin.eof()) {
        line += '\n';  // the newline is part of the message
      }
      if (TooLong(line, number) || !sendOne(line)) {
        return kExitFailure;
      }
    }
  }
  if (options.waitMs > 0) {
    LoopEnd end(options.waitMs);
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
    }
  }
  return 0;
}

void SetupText(CLI::App& app) {
  CLI::App* text = app.add_subcommand("text", "Exchange zero-terminated text messages (CNetTextNode)");
  text->require_subcommand(1);

  auto listen = std::make_shared<ListenOptions>();
  CLI::App* listenCmd = text->add_subcommand(
      "listen", "Accept any number of peers and print each message received, with its peer, until interrupted");
  AddPort(listenCmd, listen->port, true);
  AddBind(listenCmd, listen->bind);
  AddTlsOptions(listenCmd, listen->tls, true);
  listenCmd->add_flag("--json", listen->json, "One JSON object per message: {\"peer\", \"text\"[, \"message\"]}");
  listenCmd->add_flag("--parse", listen->parse, "Also decode each message as a property message");
  listenCmd->callback([listen] { ExitCode() = RunListen(*listen); });

  auto send = std::make_shared<SendOptions>();
  CLI::App* sendCmd = text->add_subcommand(
      "send", "Connect and send each TEXT (or each line of stdin, newline kept) as one message");
  AddHost(sendCmd, send->host);
  AddPort(sendCmd, send->port, false);
  AddTlsOptions(sendCmd, send->tls, false);
  sendCmd->add_option("TEXT", send->texts, "Texts to send (at most 2047 bytes each); without any, the lines of stdin");
  sendCmd->add_option("--wait", send->waitMs, "Print the messages that come back for MS milliseconds")
      ->check(WholeNumber(0, INT_MAX));
  AddConnectTimeout(sendCmd, send->connectTimeoutMs);
  sendCmd->callback([send] { ExitCode() = RunSend(*send); });
}

static Registrar reg(&SetupText);

}  // namespace
}  // namespace wirekit::tool
