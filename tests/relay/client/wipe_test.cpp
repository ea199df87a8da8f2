// Watches every block handed back to operator delete while a request is
// opened and read, or a device record is stored and loaded: none may still
// hold the secret text. The global allocation functions are replaced (on
// malloc and free), so this suite is an executable of its own.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "local-providers/core/base64.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/client/request_opening.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

namespace {

// Set while a scan runs; the needle is compared with every released block.
const char* g_needle = nullptr;
std::size_t g_needle_size = 0;
int g_found = 0;

void scan(void* p) noexcept {
  if (p == nullptr || g_needle == nullptr) return;
  const std::size_t size = malloc_usable_size(p);
  if (size >= g_needle_size && memmem(p, size, g_needle, g_needle_size) != nullptr) ++g_found;
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  scan(p);
  std::free(p);
}

namespace orv::relay {
namespace {

// Counts the released blocks that hold `needle` while `body` runs.
template <class F>
int released_holding(const std::string& needle, F&& body) {
  g_found = 0;
  g_needle = needle.data();
  g_needle_size = needle.size();
  body();
  g_needle = nullptr;
  return g_found;
}

const std::string kMarker = "ZQXJ-the-opened-body-ZQXJ";
constexpr std::string_view kId = "0195f0a2-7c1e-7abc-8def-0123456789ab";

TEST(Wiping, TheWatchSeesAnUnwipedRelease) {
  EXPECT_EQ(released_holding(kMarker, [] { std::string copy = "<" + kMarker + ">"; }), 1);
  EXPECT_EQ(released_holding(kMarker, [] {
              std::string copy = "<" + kMarker + ">";
              wipe_string(copy);
            }),
            0);
}

TEST(Wiping, AnOpenedRequestAndItsValueTreeLeaveNothingBehind) {
  auto keys = make_device_keys();
  ASSERT_TRUE(keys);
  // Bodies that read as no record, so that no record keeps a copy.
  const std::string bodies[] = {
      R"({"note":")" + kMarker + R"("})",
      R"({"provider":")" + kMarker + R"(","model":"m","messages":[["user",")" + kMarker + R"("]]})",
      R"([")" + kMarker + R"(",{"path":")" + kMarker + R"("}])",
      // A long chat message with escapes reaches the tree builder in parts.
      R"({"provider":"p","model":"m","messages":[["user",")" + std::string(5000, 'a') + R"(\n\u00e9)" + kMarker +
          R"(\n)" + std::string(10000, 'b') + R"("]]})",
  };
  for (const auto& body : bodies) {
    const std::string info = std::string(kRequestInfoPrefix) + std::string(kId);
    auto sender = hpke::setup_base_sender(keys->keys.encryption_public_key(), hpke::as_bytes(info));
    ASSERT_TRUE(sender);
    auto ct = sender->context.seal(0, hpke::as_bytes(kId), hpke::as_bytes(body));
    ASSERT_TRUE(ct);
    const ServerFrame::Request frame{std::string(kId), base64url_encode(sender->enc), base64url_encode(*ct)};
    bool opened_ok = false;
    bool read_failed = false;
    const int found = released_holding(kMarker, [&] {
      auto opened = open_request(keys->keys, frame);
      opened_ok = opened.has_value();
      if (opened) read_failed = !read_plaintext(opened->body.span()).has_value();
    });
    EXPECT_TRUE(opened_ok);
    EXPECT_TRUE(read_failed);
    EXPECT_EQ(found, 0) << body;
  }
}

TEST(Wiping, TheDeviceRecordLeavesNothingBehind) {
  const std::vector<std::uint8_t> seed(32, 0x5c);
  const std::string seed_text = base64url_encode(seed);
  const int found = released_holding(seed_text, [&] {
    MemoryKeyStore store;
    auto made = device_keys_from(seed, std::vector<std::uint8_t>(32, 0x3d));
    ASSERT_TRUE(made);
    ASSERT_TRUE(save_device_record(store, "device-1", 12, made->keys_text.view()));
    auto record = load_device_record(store);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device_id, "device-1");
  });
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace orv::relay
