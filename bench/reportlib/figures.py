"""What is compared with what: every figure of the report beside its
baseline and the target of its issue, the size sweep, and the figures of
the README's headline table."""

from reportlib.compare import Figure, Target, human_size

AREAS = [
    ("platform", "Message threads (issue 2)"),
    ("sockets", "Event-driven sockets (issue 3)"),
    ("parse", "Property messages (issues 4, 18)"),
    ("parse_lines", "Property message lines by size (issue 18)"),
    ("nettext", "Text messages (issues 5, 18)"),
    ("ksocket", "Blocking streams (issues 6, 18)"),
    ("netstream2", "Event stream, CNetStream2 (issues 8, 18)"),
    ("netstream", "Record stream, CNetStream (issue 11)"),
    ("zmq", "ZeroMQ as a second baseline (issues 9, 18)"),
    ("scale", "How cost grows (issue 18)"),
    ("stream_sizes", "Throughput against record size (issues 9, 18)"),
    ("tls", "TLS beside plain TCP (issue 21)"),
]

IDLE_CPU_MS = 20.0  # "about 0": at most 1 % of one core over the 2 s

FIGURES = [
    Figure("platform", "Posted message round trip between two message threads",
           "platform:BM_PostedMessageRoundTrip", "platform:BM_MutexConditionRoundTrip", "time",
           note="baseline: mutex + condition variable hand-off"),
    Figure("platform", "Processor time of 100 idle message threads over 2 s",
           "platform:BM_IdleMessageThreadsCpu", None, "counter:cpu_ms_per_2s",
           Target("max", IDLE_CPU_MS, f"about 0 (read as ≤ {IDLE_CPU_MS:g} ms)", 2)),

    Figure("sockets", "64 KiB units through CSocket Send/Receive",
           "sockets:BM_CSocketStream64KiB", "sockets:BM_RawStream64KiB", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 3), note="baseline: raw send/recv"),
    Figure("sockets", "100-byte units, peek then consume in OnReceive",
           "sockets:BM_PeekThenConsume100B", "sockets:BM_RawReadLoop100B", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 3), note="baseline: raw loop reading 64 KiB at a time"),
    Figure("sockets", "100-byte units, peek then consume (same shape)",
           "sockets:BM_PeekThenConsume100B", "sockets:BM_RawUnitByUnit100B", "bytes",
           note="baseline: raw loop reading one 100-byte unit per recv; no target of its own"),

    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs nlohmann::json)",
           "parse:BM_CParse", "parse:BM_NlohmannJson", "time",
           Target("faster", 1.0, "faster than nlohmann::json", 4)),
    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs RapidJSON, fresh document)",
           "parse:BM_CParse", "parse:BM_RapidJson", "time",
           Target("faster", 1.0, "faster than RapidJSON", 4),
           note="baseline: a new document, buffer and writer for each message"),
    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs tuned RapidJSON)",
           "parse:BM_CParse", "parse:BM_RapidJsonTuned", "time",
           Target("ratio", 1.0, "at least as fast as tuned RapidJSON", 18),
           note="baseline: writer, buffer and pool allocators reused; strings read where they lie"),
    Figure("parse", "Encode + decode + typed read, 10 properties + nested (vs tuned RapidJSON, in situ)",
           "parse:BM_CParse", "parse:BM_RapidJsonInsitu", "time",
           Target("ratio", 1.0, "at least as fast as tuned RapidJSON", 18),
           note="baseline: as above, parsed in situ"),
    Figure("parse", "Decode of a 1 MiB line of short properties",
           "parse:BM_CParseDecode1MiB", None, "bytes"),

    Figure("nettext", "100-byte texts over one connection, steady stream (messages/s)",
           "nettext:BM_TextNodeMessages", "nettext:BM_RawTcpMessages", "items",
           Target("ratio", 0.8, "≥ 0.8 of raw", 5),
           note="baseline: one send per zero-terminated message, reader in 64 KiB chunks handing on each "
                "message; both count once per message; the sender never pauses"),
    Figure("nettext", "Receiving thread's processor time per message, same stream",
           "nettext:BM_TextNodeMessages", "nettext:BM_RawTcpMessages", "counter:rx_cpu_ns_per_msg"),
    Figure("nettext", "100-byte texts sent from the handlers of a node's loop, steady stream (messages/s)",
           "nettext:BM_TextNodeMessagesFromLoop", "nettext:BM_RawTcpMessages", "items",
           Target("ratio", 0.8, "≥ 0.8 of raw", 18),
           note="the sends leave together when the loop runs out of work; baseline as above"),
    Figure("nettext", "Last text of a burst of 1,000: how late it arrives, p99 of 100 bursts (ms)",
           "nettext:BM_TextBurstTail/1000", "nettext:BM_RawBurstTail/1000", "counter:tail_p99_ms",
           Target("max", 1.0, "within 1 ms", 18),
           note="a node answering a request from its callback; baseline: raw TCP, Nagle on, one send per message"),
    Figure("nettext", "Last text of a burst of 10,000: how late it arrives, p99 of 100 bursts (ms)",
           "nettext:BM_TextBurstTail/10000", "nettext:BM_RawBurstTail/10000", "counter:tail_p99_ms",
           Target("max", 1.0, "within 1 ms", 18),
           note="a node answering a request from its callback; baseline: raw TCP, Nagle on, one send per message"),
    Figure("nettext", "Last text of a burst of 100,000: how late it arrives, p99 of 100 bursts (ms)",
           "nettext:BM_TextBurstTail/100000", "nettext:BM_RawBurstTail/100000", "counter:tail_p99_ms",
           Target("max", 1.0, "within 1 ms", 18),
           note="a node answering a request from its callback; baseline: raw TCP, Nagle on, one send per message"),
    Figure("nettext", "1000 connections × 100 messages on one listener thread (messages/s)",
           "nettext:BM_ThousandConnectionsOneThread/1000/100", None, "items",
           Target("runs", 0, "every message once and in order", 5)),

    Figure("ksocket", "1 MiB blocks through a CKSocketStream pair",
           "ksocket:BM_StreamBlocks", "ksocket:BM_RawTcpBlocks", "bytes",
           Target("ratio", 0.9, "≥ 0.9 of raw", 6),
           note="baseline: the same calls (4096-byte send/recv, more-follows on all pieces but a block's "
                "last), the same Nagle setting"),
    Figure("ksocket", "1 MiB blocks through a CKSocketStream pair (vs whole-block calls)",
           "ksocket:BM_StreamBlocks", "ksocket:BM_RawTcpWholeBlocks", "bytes",
           note="baseline: one send/recv call per block; what the 4096-byte pieces of the wire form cost"),
    Figure("ksocket", "Processor time of 50 idle connected streams over 2 s",
           "ksocket:BM_IdleStreamsCpu/50", None, "counter:cpu_ms_per_2s",
           Target("max", IDLE_CPU_MS, f"about 0 (read as ≤ {IDLE_CPU_MS:g} ms)", 6)),

    Figure("netstream2", "64 KiB records, client to server",
           "netstream2:BM_NetStream2Records", "netstream2:BM_RawTcpRecords", "bytes",
           Target("ratio", 0.8, "≥ 0.8 of raw", 8),
           note="baseline: 64 KiB writes, the stream's Nagle setting, an epoll reader taking one record a receive "
                "(as the stream does from 16 KiB up), "
                "prompt acknowledgement once the queue is empty, one count per record"),
    Figure("netstream2", "Posted user message to its OnMsgUser1 callback",
           "netstream2:BM_NetStream2UserMessageRoundTrip", None, "time"),

    Figure("netstream", "1 KiB records through a CNetStream pair (records/s)",
           "netstream:Pair", "netstream:RawPingPong", "items",
           Target("ratio", 0.8, "≥ 0.8 of the raw ping-pong", 11),
           note="baseline: 1 KiB out, 4 bytes back, one in flight, TCP_NODELAY"),
    Figure("netstream", "One record sent to an idle sender holding a token",
           "netstream:IdleSenderLatency", None, "time",
           Target("max", 1e6, "under 1 ms", 11)),

    Figure("tls", "64 KiB records through CNetStream2, TLS vs plain TCP",
           "tls:BM_TlsNetStream2Records", "tls:BM_PlainNetStream2Records", "bytes",
           Target("ratio", 0.6, "≥ 0.6 of plain", 21),
           note="baseline: the same stream without TLS, same run; AES-128-GCM, TLS 1.3"),
    Figure("tls", "1 MiB blocks through a CKSocketStream pair, TLS vs plain TCP",
           "tls:BM_TlsKSocketBlocks", "tls:BM_PlainKSocketBlocks", "bytes",
           Target("ratio", 0.6, "≥ 0.6 of plain", 21),
           note="baseline: the same pair without TLS; over TLS the 4096-byte pieces of a block are sealed "
                "into 16 KiB records"),
    Figure("tls", "100-byte texts over one connection, TLS vs plain TCP (messages/s)",
           "tls:BM_TlsTextMessages", "tls:BM_PlainTextMessages", "items",
           note="baseline: the same text nodes without TLS; one record per message"),
    Figure("tls", "Full handshakes per second on one listener thread (vs openssl s_server -www)",
           "tls:BM_TlsListenerHandshakes", "tls:BM_OpensslServerHandshakes", "items",
           Target("ratio", 0.8, "≥ 0.8 of openssl s_server", 21),
           note="the same client: four threads, EC P-256 certificates, no resumption, no tickets"),
    Figure("tls", "Server processor time per handshake (vs openssl s_server -www)",
           "tls:BM_TlsListenerHandshakes", "tls:BM_OpensslServerHandshakes",
           "counter:server_cpu_us_per_handshake"),

    Figure("zmq", "1 KiB round trip in application-level lockstep: CNetStream vs ZeroMQ REQ/REP, both polling",
           "netstream:Lockstep", "zmq:BM_ZmqReqRepPolling/1024", "items",
           note="both applications poll their receive (CNetStream's Receive never waits)"),
    Figure("zmq", "1 KiB round trip in application-level lockstep: CNetStream vs ZeroMQ REQ/REP, waiting",
           "netstream:Lockstep", "zmq:BM_ZmqReqRepRoundTrip/1024", "items",
           note="ZeroMQ's receives wait, as usual; CNetStream's application polls"),
    Figure("zmq", "100-byte messages, steady stream: CNetTextNode vs ZeroMQ PUSH/PULL",
           "nettext:BM_TextNodeMessages", "zmq:BM_ZmqPushPull", "items",
           note="a context per side; ZeroMQ sets TCP_NODELAY, the text node keeps Nagle's algorithm"),
]

# The size sweep: (family, benchmark, baseline benchmark, baseline label).
SIZE_COMPARISONS = [
    ("CNetStream, bursts", "BM_SizeNetStream", "BM_SizeRawPingPong", "raw ping-pong"),
    ("CNetStream, steady", "BM_SizeNetStreamSteady", "BM_SizeRawPingPong", "raw ping-pong"),
    ("CNetStream, steady", "BM_SizeNetStreamSteady", "BM_SizeRawHandOff", "raw ping-pong with the stream's hand-offs"),
    ("CNetStream2", "BM_SizeNetStream2", "BM_SizeRawEpollStream", "raw stream, epoll reader"),
    ("CKSocketStream", "BM_SizeKSocketStream", "BM_SizeRawBlockStream", "raw, same 4 KiB calls"),
    ("CKSocketStream", "BM_SizeKSocketStream", "BM_SizeRawWholeBlocks", "raw, whole-block calls"),
]
SIZES = [64, 256, 1024, 4096, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 8 << 20]
# The sizes at which an issue's own target applies to the same shape; shown
# as cross-checks beside the issue's own benchmark.
SIZE_TARGETS = {
    ("BM_SizeNetStream", "BM_SizeRawPingPong", 1024): Target("ratio", 0.8, "≥ 0.8 of raw (cross-check of issue 11)", 11),
    ("BM_SizeNetStream2", "BM_SizeRawEpollStream", 64 << 10): Target("ratio", 0.8, "≥ 0.8 of raw (cross-check of issue 8)", 8),
    ("BM_SizeKSocketStream", "BM_SizeRawBlockStream", 1 << 20): Target("ratio", 0.9, "≥ 0.9 of raw (cross-check of issue 6)", 6),
}
# A record stream kept busy against the raw ping-pong, at every size.
SIZE_TARGETS.update({("BM_SizeNetStreamSteady", "BM_SizeRawPingPong", size):
                     Target("ratio", 0.8, "≥ 0.8 of the raw ping-pong", 18) for size in SIZES})


def size_figures():
    figures = []
    for family, bench, raw, raw_label in SIZE_COMPARISONS:
        for size in SIZES:
            figures.append(Figure(
                "stream_sizes", f"{family}, {human_size(size)} records (vs {raw_label})",
                f"stream_sizes:{bench}/{size}", f"stream_sizes:{raw}/{size}", "bytes",
                SIZE_TARGETS.get((bench, raw, size)), note=f"baseline: {raw_label}"))
    return figures


# The line-size sweep of bench_parse_lines: each size beside tuned RapidJSON
# on the same content (properties per second, as the texts differ in size),
# and the cost per byte of the largest lines against the 1 KiB line.
LINE_SIZES = [1 << 10, 16 << 10, 256 << 10, 4 << 20, 16 << 20, 64 << 20]


def parse_line_figures():
    figures = []
    for size in LINE_SIZES:
        for what, bench in (("decode, new message per line", "BM_CParseDecodeLine"),
                            ("decode, one message reused", "BM_CParseDecodeLineReused")):
            figures.append(Figure(
                "parse_lines", f"{human_size(size)} line, {what} (properties/s)",
                f"parse_lines:{bench}/{size}", f"parse_lines:BM_RapidJsonParseLine/{size}", "items",
                note="baseline: tuned RapidJSON, in-situ parse, reused allocators"))
        figures.append(Figure(
            "parse_lines", f"{human_size(size)} line, set + encode + decode + typed read (properties/s)",
            f"parse_lines:BM_CParseRoundTripLine/{size}", f"parse_lines:BM_RapidJsonRoundTripLine/{size}", "items",
            note="baseline: tuned RapidJSON; CParse reads by name, RapidJSON by iterating"))
    for size in (16 << 20, 64 << 20):
        for what, bench in (("new message per line", "BM_CParseDecodeLine"),
                            ("one message reused", "BM_CParseDecodeLineReused")):
            figures.append(Figure(
                "parse_lines", f"Decode per byte, {human_size(size)} against 1 KiB, {what}",
                f"parse_lines:{bench}/{size}", f"parse_lines:{bench}/1024", "bytes",
                Target("ratio", 0.5, "within 2× per byte of the 1 KiB line", 18),
                note="baseline: the same benchmark on a 1 KiB line"))
    return figures


# How cost grows: the text listener against a raw epoll server.
SCALE_CONNECTIONS = [1, 10, 100, 1000]


# The two feeds of the servers: (benchmark suffix, words in the figure's label).
SCALE_FEEDS = [("", ""), ("Batched", ", clients sending 32 messages per call")]


def scale_figures():
    figures = []
    for suffix, words in SCALE_FEEDS:
        for n in SCALE_CONNECTIONS:
            listener = f"nettext:BM_TextListenerScale{suffix}/{n}"
            raw = f"nettext:BM_RawEpollServerScale{suffix}/{n}"
            figures.append(Figure("scale", f"Text listener, {n} connections{words} (messages/s)", listener, raw,
                                  "items"))
            figures.append(Figure("scale", f"Text listener, {n} connections{words} (server processor time per "
                                  "message)", listener, raw, "counter:rx_cpu_ns_per_msg"))
    return figures


# Memory and threads per idle connection end.
FOOTPRINTS = [
    ("text node (CNetTextNode on one listener thread)", "footprint:BM_IdleFootprint/text"),
    ("blocking stream (CKSocketStream)", "footprint:BM_IdleFootprint/blocking"),
    ("event stream (CNetStream2)", "footprint:BM_IdleFootprint/event"),
    ("record stream (CNetStream)", "footprint:BM_IdleFootprint/record"),
]

# The README's headline table: (label, figure's wirekit benchmark, its
# baseline, baseline label). The stream throughputs come from the size sweep
# that the chart draws.
HEADLINE = [
    ("`CParse` encode + decode + typed read (10 properties + nested)", "parse:BM_CParse",
     "parse:BM_RapidJsonTuned", "tuned RapidJSON"),
    ("100-byte text messages over one connection, steady", "nettext:BM_TextNodeMessages",
     "nettext:BM_RawTcpMessages", "raw TCP"),
    ("100-byte text messages, one listener thread, 1000 connections", "nettext:BM_TextListenerScale/1000",
     "nettext:BM_RawEpollServerScale/1000", "raw epoll server"),
    ("1 KiB records through `CNetStream` (one in flight)", "stream_sizes:BM_SizeNetStream/1024",
     "stream_sizes:BM_SizeRawPingPong/1024", "raw ping-pong, same Nagle setting"),
    ("1 MiB records through `CNetStream`, bursts of 4", "stream_sizes:BM_SizeNetStream/1048576",
     "stream_sizes:BM_SizeRawPingPong/1048576", "raw ping-pong, same Nagle setting"),
    ("1 MiB records through `CNetStream`, steady", "stream_sizes:BM_SizeNetStreamSteady/1048576",
     "stream_sizes:BM_SizeRawPingPong/1048576", "raw ping-pong, same Nagle setting"),
    ("64 KiB records through `CNetStream2`", "stream_sizes:BM_SizeNetStream2/65536",
     "stream_sizes:BM_SizeRawEpollStream/65536", "raw epoll reader, same acknowledgement"),
    ("1 MiB blocks through a `CKSocketStream` pair", "stream_sizes:BM_SizeKSocketStream/1048576",
     "stream_sizes:BM_SizeRawBlockStream/1048576", "raw, same 4 KiB calls"),
    ("1 MiB blocks through a `CKSocketStream` pair", "stream_sizes:BM_SizeKSocketStream/1048576",
     "stream_sizes:BM_SizeRawWholeBlocks/1048576", "raw, whole-block calls"),
    ("1 KiB round trip, application-level lockstep", "netstream:Lockstep",
     "zmq:BM_ZmqReqRepPolling/1024", "ZeroMQ REQ/REP, polling"),
    ("100-byte messages, steady stream", "nettext:BM_TextNodeMessages", "zmq:BM_ZmqPushPull",
     "ZeroMQ PUSH/PULL"),
]
