// The fixture of the two-host suite: a HostPair made afresh for every case
// (skipped, with the reason, where namespaces cannot be made), and the two
// ends of one service started on its hosts: the server on A, the client on
// B, each made and started on a thread of its host, so that all their
// sockets and threads belong there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "faults/Service.h"
#include "netns/HostPair.h"
#include "support/Support.h"

namespace wirekit::test {

// A service whose two ends are of these kinds (the record stream's roles
// differ at each end).
struct ServicePair {
  ServiceKind server;
  ServiceKind client;
  const char* name;
};

inline constexpr ServicePair kEveryPair[] = {
    {ServiceKind::kTextNode, ServiceKind::kTextNode, "TextNode"},
    {ServiceKind::kRecordReceiver, ServiceKind::kRecordSender, "RecordStreamClientSends"},
    {ServiceKind::kRecordSender, ServiceKind::kRecordReceiver, "RecordStreamServerSends"},
    {ServiceKind::kEventStream, ServiceKind::kEventStream, "EventStream"},
    {ServiceKind::kBlockingStream, ServiceKind::kBlockingStream, "BlockingStream"},
};

// Settings for both ends, given before they start.
struct EndSettings {
  LIVENESS liveness{};
  std::string bindAddress;  // the server's
  DWORD connectTimeout = kDefaultConnectTimeout;
  std::string hostsFile;  // the client's /etc/hosts, when not empty
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = m_hosts.Make(); !why.empty()) {
      GTEST_SKIP() << "two hosts: skipped: " << why;
    }
  }
  void TearDown() override {
    // Before the namespaces go: their threads end with them.
    m_server.reset();
    m_client.reset();
  }

  const HostPair& Hosts() const { return m_hosts; }

  // The server on A; false when it could not listen. The port goes to *port.
  // Returns once it listens: some servers start listening on a thread of
  // their own, and a client that came first would be refused.
  bool Serve(ServiceKind kind, const EndSettings& settings, int* port) {
    bool serving = false;
    m_hosts.RunIn(m_hosts.A(), [&] {
      m_server = MakeService(kind);
      Apply(*m_server, settings);
      serving = m_server->BeginServe(port);
    });
    return serving && m_hosts.AwaitListener(m_hosts.A(), *port);
  }

  // The client on B, connecting to host:port.
  void Connect(ServiceKind kind, const EndSettings& settings, const std::string& host, int port) {
    m_hosts.RunIn(
        m_hosts.B(),
        [&] {
          m_client = MakeService(kind);
          Apply(*m_client, settings);
          m_client->BeginConnect(host, port);
        },
        settings.hostsFile);
  }

  Service& Server() { return *m_server; }
  Service& Client() { return *m_client; }

  // The end of the pair that sends: the record stream's sender, else the
  // client.
  static bool ServerSends(const ServicePair& pair) { return pair.server == ServiceKind::kRecordSender; }

  // `count` units from `from` arrive at `to` unchanged and in order.
  static ::testing::AssertionResult Carries(Service& from, Service& to, int first, int count) {
    std::string expected;
    for (int i = first; i < first + count; ++i) {
      from.Send(i);
      expected += from.OutboundDelivery(i);
    }
    std::string before;
    for (int i = 0; i < first; ++i) {
      before += from.OutboundDelivery(i);
    }
    const std::string all = before + expected;
    if (!to.WaitFor([&](const Observed& o) { return o.Bytes().size() >= all.size(); }, kPatience)) {
      return ::testing::AssertionFailure() << to.Snapshot().Bytes().size() << " of " << all.size()
                                           << " bytes arrived";
    }
    if (to.Snapshot().Bytes() != all) {
      return ::testing::AssertionFailure() << "the bytes that arrived are not those sent";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static void Apply(Service& service, const EndSettings& settings) {
    service.SetLiveness(settings.liveness);
    service.SetConnectTimeout(settings.connectTimeout);
    if (!settings.bindAddress.empty()) {
      service.SetBindAddress(settings.bindAddress);
    }
  }

  HostPair m_hosts;  // first: the services go before it
  std::unique_ptr<Service> m_server;
  std::unique_ptr<Service> m_client;
};

}  // namespace wirekit::test
