#pragma once
// The proxy core as its caller sees it. In the order a connect uses it:
//
//   auto config = core::loadConfig(documentBytes);                  // Result<Config>
//   auto instance = core::Instance::create(executor, *config);      // Result<InstancePtr>
//   auto handler = core::buildHandler(**instance, outboundBytes);   // Result<HandlerPtr>, not started
//   (*instance)->outboundManager().addHandler(*handler);            // Status
//   (*instance)->start();                                           // Status: outbounds, then TUN
//   auto stream = co_await core::dial(*instance, "probe-proxy", "tcp:host:443");  // Result<StreamPtr>
//   core::BeastStream http(*stream, executor);                      // for Beast / Asio composed ops
//   co_await (*instance)->close();                                  // ends everything, device gone
//
// A handler of the caller's own (one that forwards to an exchangeable target) implements
// core::Handler; core::decodeOutbound reads an outbound object's shape (protocol, tag) before
// it is built, so the caller can check the protocol and set the tag. Failures are values;
// core::tlsFailureOf tells the kind of a TLS verification failure.

#include "core/build_handler.h"
#include "core/config/document.h"
#include "core/config/outbound_config.h"
#include "core/dial.h"
#include "core/handler.h"
#include "core/instance.h"
#include "core/security/tls.h"
#include "core/stream/beast_stream.h"
