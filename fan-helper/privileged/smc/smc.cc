/*
 * Talks to the AppleSMC service through the IoKit interface. `open` matches and opens the service,
 * releases the service object, and returns an Smc that owns the connection and closes it on
 * destruction. `number` and `write` clear `last_failure_`, look up the key's info (cached by key
 * code), then send a read or write command through `call`. Most failures return nullopt or false
 * with a "stage=... key=..." text in `last_failure_`.
 */
#include "privileged/smc/smc.h"

#include <fmt/format.h>

#include "privileged/smc/value_codec.h"

namespace vesk::smc {
namespace {

constexpr std::string_view kServiceClass = "AppleSMC";

}  // namespace

std::expected<std::unique_ptr<Smc>, std::string> Smc::open(IoKit& iokit) {
  std::optional<Matching> matching = iokit.service_matching(kServiceClass);
  // With no matching dictionary, `service` stays 0 and the open is reported as failed.
  IoObject service =
      matching ? iokit.get_matching_service(kIoMainPortDefault, std::move(*matching)) : 0;
  if (service == 0) return std::unexpected(std::string("stage=open key=AppleSMC"));

  OpenedConnection opened = iokit.service_open(service, 0);
  // The service object is released whether or not the open succeeded; from here on only the
  // connection is kept.
  iokit.object_release(service);
  if (opened.code != kIoReturnSuccess || opened.connection == 0) {
    return std::unexpected(fmt::format("stage=open key=AppleSMC iokit=0x{:08x}",
                                       static_cast<std::uint32_t>(opened.code)));
  }
  return std::unique_ptr<Smc>(new Smc(iokit, opened.connection));
}

Smc::~Smc() {
  iokit_.service_close(connection_);
}

std::optional<SmcParams> Smc::call(const SmcParams& request, std::string_view stage,
                                   std::string_view key) {
  SmcParams reply;
  std::size_t reply_size = SmcParams::kSize;
  // `reply_size` goes in as the buffer size and comes back as the size the driver returned.
  IoReturn code = iokit_.connect_call_struct_method(connection_, kSmcSelector, request.bytes(),
                                                    reply.mutable_bytes(), reply_size);
  // All three conditions are required: IOKit success, a zero SMC result byte, and a reply of full
  // size.
  if (code == kIoReturnSuccess && reply.result() == 0 && reply_size == SmcParams::kSize) {
    return reply;
  }
  last_failure_ = fmt::format("stage={} key={} iokit=0x{:08x} smcResult=0x{:02x}", stage, key,
                              static_cast<std::uint32_t>(code), reply.result());
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, KeyInfo>> Smc::key_info(std::string_view key) {
  std::optional<std::uint32_t> code = key_code(key);
  if (!code) return std::nullopt;
  if (auto cached = key_cache_.find(*code); cached != key_cache_.end()) {
    return std::pair{*code, cached->second};
  }

  SmcParams request;
  request.set_key(*code);
  request.set_command(kCommandKeyInfo);
  std::optional<SmcParams> reply = call(request, "key-info", key);
  if (!reply) return std::nullopt;

  KeyInfo info{reply->data_size(), reply->data_type(), reply->attributes()};
  // Rejecting a size of 0 or one above capacity keeps the later `data().first(info.size)` within
  // the reply's data.
  if (info.size == 0 || info.size > SmcParams::kDataCapacity) {
    last_failure_ = fmt::format("stage=key-info-size key={} bytes={}", key, info.size);
    return std::nullopt;
  }
  // A full cache still answers; such keys are simply asked for again.
  if (key_cache_.size() < kKeyCacheCapacity) key_cache_[*code] = info;
  return std::pair{*code, info};
}

std::optional<double> Smc::number(std::string_view key) {
  last_failure_.reset();
  auto found = key_info(key);
  if (!found) return std::nullopt;
  const auto& [code, info] = *found;

  SmcParams request;
  request.set_key(code);
  request.set_key_info(info);
  request.set_command(kCommandReadKey);
  std::optional<SmcParams> reply = call(request, "read", key);
  if (!reply) return std::nullopt;

  // Only the key's own `info.size` bytes are decoded, not the whole data area.
  std::optional<double> value = decode(info.data_type, reply->data().first(info.size));
  if (!value) last_failure_ = fmt::format("stage=decode key={} bytes={}", key, info.size);
  return value;
}

bool Smc::write(std::string_view key, double value) {
  last_failure_.reset();
  // A key that `is_writable_key` refuses is rejected before any SMC traffic.
  if (!is_writable_key(key)) {
    last_failure_ = fmt::format("stage=write key={} refused", key);
    return false;
  }
  auto found = key_info(key);
  if (!found) return false;
  const auto& [code, info] = *found;

  std::optional<Encoded> encoded = encode(info.data_type, value);
  // An encoding whose length differs from the key's size is refused rather than sent.
  if (!encoded || encoded->size != info.size) {
    last_failure_ = fmt::format("stage=encode key={}", key);
    return false;
  }

  SmcParams request;
  request.set_key(code);
  request.set_key_info(info);
  request.set_command(kCommandWriteKey);
  request.set_data(encoded->view());
  return call(request, "write", key).has_value();
}

}  // namespace vesk::smc
