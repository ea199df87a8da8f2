#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/turns/turn_driver.hpp"
#include "local-providers/turns/turn_admission.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/http/support/sockets.hpp"

namespace orv {
namespace {

using test::content_delta;
using test::LoopbackServer;
using test::Script;
using test::sse_event;

// Records a turn's events; waits are bounded for safety only.
class Recorder {
 public:
  static std::shared_ptr<Recorder> make() { return std::make_shared<Recorder>(); }

  static TurnEventSink sink(std::shared_ptr<Recorder> self) {
    return TurnEventSink([self](TurnEvent event) {
      if (self->on_event) self->on_event(event);
      std::lock_guard lock(self->mutex_);
      self->events_.push_back(std::move(event));
      self->cv_.notify_all();
    });
  }

  bool wait_final() { return wait([&] { return !events_.empty() && events_.back().is_final(); }); }
  bool wait_deltas(std::size_t n) {
    return wait([&] {
      std::size_t deltas = 0;
      for (const auto& e : events_) deltas += e.as_delta() != nullptr;
      return deltas >= n;
    });
  }
  std::vector<TurnEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  TurnEvent last() {
    std::lock_guard lock(mutex_);
    return events_.empty() ? TurnEvent::delta("<nothing>") : events_.back();
  }
  std::string text() {
    std::string all;
    for (const auto& e : events()) {
      if (auto* d = e.as_delta()) all += d->text;
    }
    return all;
  }

  // Called inside the sink before the event is recorded.
  std::function<void(const TurnEvent&)> on_event;

 private:
  template <class P>
  bool wait(P predicate) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), predicate);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TurnEvent> events_;
};

std::string stream_of(const std::vector<std::string>& deltas, bool done = true) {
  std::string body;
  body += sse_event(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})");
  for (const auto& d : deltas) body += sse_event(content_delta(d));
  if (done) body += sse_event("[DONE]");
  return body;
}

Script sse_script(const std::string& body) {
  Script script = Script::sse_head();
  script.chunk(body).end_chunks();
  return script;
}

std::vector<ChatMessage> hello() { return {{ChatRole::User, "hello"}}; }

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto entries = std::make_shared<std::vector<ProviderEntry>>();
    auto endpoint = [&](std::string id, std::string title, ProviderKind kind, ProviderOrigin origin, std::string base) {
      ProviderEntry e;
      e.id = std::move(id);
      e.title = std::move(title);
      e.kind = kind;
      e.origin = origin;
      e.launch = LaunchEndpoint{std::move(base), kind == ProviderKind::ApiKey};
      entries->push_back(std::move(e));
    };
    endpoint("local:test", "Test server", ProviderKind::LocalModel, ProviderOrigin::BuiltIn, server.base_url() + "/v1/");
    endpoint("byok:openai", "OpenAI", ProviderKind::ApiKey, ProviderOrigin::BuiltIn, server.base_url() + "/v1");
    endpoint("custom:1", "My server", ProviderKind::LocalModel, ProviderOrigin::Server, server.base_url() + "/v1");
    ProviderEntry codex;
    codex.id = "codex";
    codex.title = "Codex";
    codex.launch = LaunchCodex{};
    entries->push_back(std::move(codex));
    engine.catalogue->publish(std::move(entries));
  }

  Result<std::string> admit(std::shared_ptr<Recorder> recorder, std::string provider = "local:test",
                            std::string model = "llama3", std::vector<ChatMessage> messages = hello()) {
    return admit_turn(engine, provider, model, std::move(messages), Recorder::sink(std::move(recorder)));
  }

  rt::Runtime runtime;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  ProviderEngine engine = make_provider_engine(runtime, keys, "1.0.0");
  LoopbackServer server;
};

TEST_F(TurnTest, StreamsItsDeltasAndEndsWithEndTurn) {
  server.respond(sse_script(stream_of({"Hel", "", "lo"})));
  auto recorder = Recorder::make();
  bool entry_gone_at_end = false;
  recorder->on_event = [&](const TurnEvent& e) {
    if (e.is_final()) entry_gone_at_end = engine.turns->size() == 0;
  };
  std::vector<ChatMessage> messages = {{ChatRole::System, "be brief"}, {ChatRole::User, "hello"}};
  auto id = admit(recorder, "local:test", "llama3", messages);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "turn-1");
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(recorder->events(), (std::vector<TurnEvent>{TurnEvent::delta("Hel"), TurnEvent::delta("lo"),
                                                        TurnEvent::done("end_turn")}));
  EXPECT_TRUE(entry_gone_at_end);
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"llama3","stream":true})");
}

TEST_F(TurnTest, ACancelMidStreamEndsWithCancelledAndTheConnectionGone) {
  Script script = Script::sse_head();
  script.chunk(sse_event(content_delta("first"))).stall();
  server.respond(script);
  auto recorder = Recorder::make();
  int sockets_at_end = -1;
  bool entry_gone_at_end = false;
  recorder->on_event = [&](const TurnEvent& e) {
    if (!e.is_final()) return;
    sockets_at_end = test::tcp_sockets_on_port(server.port());
    entry_gone_at_end = engine.turns->size() == 0;
  };
  auto id = admit(recorder);
  ASSERT_TRUE(id);
  ASSERT_TRUE(recorder->wait_deltas(1));
  EXPECT_EQ(test::tcp_sockets_on_port(server.port()), 1);
  cancel_pending(*engine.turns, *id);
  cancel_pending(*engine.turns, *id);  // twice is once
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(recorder->events(), (std::vector<TurnEvent>{TurnEvent::delta("first"), TurnEvent::cancelled()}));
  EXPECT_EQ(sockets_at_end, 0);
  EXPECT_TRUE(entry_gone_at_end);
  EXPECT_TRUE(server.wait_until([](const LoopbackServer& s) { return s.connections_closed() == 1; }));
  // A cancel for an ended or unknown turn does nothing.
  cancel_pending(*engine.turns, *id);
  cancel_pending(*engine.turns, "turn-99");
}

TEST_F(TurnTest, ACancelRightAfterAdmissionCancels) {
  server.respond(Script().stall());
  auto recorder = Recorder::make();
  auto id = admit(recorder);
  ASSERT_TRUE(id);
  cancel_pending(*engine.turns, *id);
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(recorder->events(), std::vector<TurnEvent>{TurnEvent::cancelled()});
}

TEST_F(TurnTest, FourOpenTurnsRefuseAFifthAndAFinalEventMayAdmitTheNext) {
  Script script = Script::sse_head();
  script.chunk(sse_event(content_delta("working"))).stall();
  server.respond(script);
  std::vector<std::shared_ptr<Recorder>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(Recorder::make());
    auto id = admit(open.back());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "turn-" + std::to_string(i + 1));
  }
  auto refused = admit(Recorder::make());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), new_engine_error(EngineErrorKind::UsageLimit, "too many local turns are running"));

  // From inside the first turn's final event, a new turn gets in.
  auto next = Recorder::make();
  std::optional<Result<std::string>> admitted_inside;
  open[0]->on_event = [&](const TurnEvent& e) {
    if (e.is_final()) admitted_inside = admit(next);
  };
  cancel_pending(*engine.turns, "turn-1");
  ASSERT_TRUE(open[0]->wait_final());
  ASSERT_TRUE(admitted_inside.has_value());
  ASSERT_TRUE(*admitted_inside) << admitted_inside->error().message;
  EXPECT_EQ(**admitted_inside, "turn-5");  // the refused admission took no number
  ASSERT_TRUE(next->wait_deltas(1));
  EXPECT_EQ(engine.turns->size(), 4u);
  for (const char* id : {"turn-2", "turn-3", "turn-4", "turn-5"}) cancel_pending(*engine.turns, id);
  for (auto& r : open) ASSERT_TRUE(r->wait_final());
  ASSERT_TRUE(next->wait_final());
  EXPECT_EQ(engine.turns->size(), 0u);
}

TEST_F(TurnTest, AdmissionChecksInTheirOrder) {
  server.respond(sse_script(stream_of({"ok"})));
  auto invalid = [](const char* message) { return new_engine_error(EngineErrorKind::InvalidRequest, message); };
  std::vector<ChatMessage> many(400, ChatMessage{ChatRole::User, "x"});
  std::vector<ChatMessage> too_many(401, ChatMessage{ChatRole::User, "x"});
  std::vector<ChatMessage> exact = {{ChatRole::System, std::string(1'048'576, 'a')},
                                    {ChatRole::User, std::string(1'048'576, 'b')}};
  std::vector<ChatMessage> over = exact;
  over.back().content += "\xC3\xA9";  // bytes, not characters, count
  struct Case {
    std::string provider;
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<EngineError> error;
  };
  const std::vector<Case> cases = {
      {"nope", "bad model!", {}, invalid("unknown provider")},
      {"local:test", "bad model!", {}, invalid("the model id is not a plain model name")},
      {"local:test", "", hello(), invalid("the model id is not a plain model name")},
      {"local:test", "m", {}, invalid("a turn takes 1 to 400 messages")},
      {"local:test", "m", too_many, invalid("a turn takes 1 to 400 messages")},
      {"local:test", "m", over, invalid("the messages exceed the turn size limit")},
      {"local:test", "m", {{ChatRole::User, "q"}, {ChatRole::Assistant, "a"}}, invalid("the last message must be the person's")},
      {"local:test", "m", {{ChatRole::System, "s"}}, invalid("the last message must be the person's")},
      {"local:test", "m", many, std::nullopt},
      {"local:test", "m", exact, std::nullopt},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    auto recorder = Recorder::make();
    auto sink = Recorder::sink(recorder);
    auto id = admit_turn(engine, c.provider, c.model, c.messages, sink);
    if (c.error) {
      ASSERT_FALSE(id) << c.provider << " " << c.model;
      EXPECT_EQ(id.error(), *c.error);
      EXPECT_EQ(sink.use_count(), 1) << "a refused admission keeps no share of the sink";
      EXPECT_TRUE(recorder->events().empty());
    } else {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, "turn-" + std::to_string(++admitted));
      ASSERT_TRUE(recorder->wait_final());
      EXPECT_EQ(recorder->last(), TurnEvent::done("end_turn"));
    }
  }
  EXPECT_EQ(engine.turns->size(), 0u);
}

TEST_F(TurnTest, TheDefaultModel) {
  server.respond(sse_script(stream_of({"ok"})));
  // No saved default: the dialect asks for a model id.
  auto none = Recorder::make();
  ASSERT_TRUE(admit(none, "local:test", "default"));
  ASSERT_TRUE(none->wait_final());
  EXPECT_EQ(none->last(), TurnEvent::failed(new_engine_error(EngineErrorKind::InvalidRequest, "this provider needs a model id")));
  EXPECT_EQ(server.request_count(), 0u);

  {
    std::lock_guard lock(engine.preferences->mutex);
    engine.preferences->value.default_models["local:test"] = "qwen2.5";
  }
  auto saved = Recorder::make();
  ASSERT_TRUE(admit(saved, "local:test", "default"));
  ASSERT_TRUE(saved->wait_final());
  auto upper = Recorder::make();
  ASSERT_TRUE(admit(upper, "local:test", "Default"));
  ASSERT_TRUE(upper->wait_final());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("model":"qwen2.5")"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("model":"Default")"), std::string::npos);
}

TEST_F(TurnTest, Keys) {
  server.respond(sse_script(stream_of({"ok"})));
  // A built-in key service without a saved key fails before any request.
  auto missing = Recorder::make();
  ASSERT_TRUE(admit(missing, "byok:openai", "default"));
  ASSERT_TRUE(missing->wait_final());
  EXPECT_EQ(missing->last(), TurnEvent::failed(new_engine_error(EngineErrorKind::AuthRequired, "no OpenAI key is saved")));
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(keys->key_store_save("byok:openai", SecretString("sk-openai-0123456789")));
  auto keyed = Recorder::make();
  ASSERT_TRUE(admit(keyed, "byok:openai", "gpt-4o"));
  ASSERT_TRUE(keyed->wait_final());
  EXPECT_EQ(keyed->last(), TurnEvent::done("end_turn"));
  // An added server without a saved key sends none.
  auto added = Recorder::make();
  ASSERT_TRUE(admit(added, "custom:1", "m"));
  ASSERT_TRUE(added->wait_final());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-openai-0123456789");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(TurnTest, AnEventSplitAcrossTwoChunksIsJoined) {
  Script script = Script::sse_head();
  std::string second = sse_event(content_delta("B"));
  script.chunk("data: " + content_delta("A") + "\r\n\r\n" + second.substr(0, 20))
      .gate("rest")
      .chunk(second.substr(20, second.size() - 22) + "\r\n\r\n")
      .chunk(sse_event("[DONE]"))
      .end_chunks();
  server.respond(script);
  auto recorder = Recorder::make();
  ASSERT_TRUE(admit(recorder));
  // Delta A came from the chunk that also holds the first half of B.
  ASSERT_TRUE(recorder->wait_deltas(1));
  server.open_gate("rest");
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(recorder->events(), (std::vector<TurnEvent>{TurnEvent::delta("A"), TurnEvent::delta("B"),
                                                        TurnEvent::done("end_turn")}));
}

TEST_F(TurnTest, AnUnfinishedLineOfOneMebibyteWaitsAndOneByteMoreFails) {
  for (std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    LoopbackServer local;
    Script script = Script::sse_head();
    std::string line = "data: " + std::string(size - 6, 'x');
    script.chunk(line).gate("rest").chunk("\n\n" + sse_event(content_delta("Z")) + sse_event("[DONE]")).end_chunks();
    local.respond(script);
    ProviderEntry entry;
    entry.id = "local:big";
    entry.title = "Big";
    entry.kind = ProviderKind::LocalModel;
    entry.launch = LaunchEndpoint{local.base_url() + "/v1", false};
    auto entries = std::make_shared<std::vector<ProviderEntry>>(std::vector<ProviderEntry>{entry});
    engine.catalogue->publish(entries);
    auto recorder = Recorder::make();
    ASSERT_TRUE(admit(recorder, "local:big"));
    if (size == 1'048'576) {
      // Once the whole line has been read and held (nothing left in transit),
      // only the line feed and the next event finish it.
      ASSERT_TRUE(local.wait_until([](const LoopbackServer& s) { return s.waiting_at("rest") == 1; }));
      for (int i = 0; i < 20000 && !test::tcp_queues_drained(local.port()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(test::tcp_queues_drained(local.port()));
      EXPECT_EQ(recorder->events(), std::vector<TurnEvent>{});
      local.open_gate("rest");
      ASSERT_TRUE(recorder->wait_final());
      EXPECT_EQ(recorder->events(), (std::vector<TurnEvent>{TurnEvent::delta("Z"), TurnEvent::done("end_turn")}));
    } else {
      ASSERT_TRUE(recorder->wait_final());
      EXPECT_EQ(recorder->events(), std::vector<TurnEvent>{TurnEvent::failed(new_engine_error(
                                        EngineErrorKind::Protocol, "the provider sent an oversized event"))});
      local.open_gate("rest");
    }
  }
}

TEST_F(TurnTest, StatusErrorsKeepTheirMessageShort) {
  struct Case {
    int status;
    std::string body;
    EngineErrorKind kind;
  };
  const Case cases[] = {
      {429, std::string(100'000, 'r'), EngineErrorKind::UsageLimit},
      {401, R"({"error":{"message":"Incorrect API key provided"}})", EngineErrorKind::AuthRequired},
      {400, R"({"error":{"message":"you exceeded your current quota"}})", EngineErrorKind::UsageLimit},
      {500, "oops", EngineErrorKind::Unavailable},
      {404, "no such model", EngineErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    server.respond(Script::response(c.status, c.body));
    auto recorder = Recorder::make();
    ASSERT_TRUE(admit(recorder));
    ASSERT_TRUE(recorder->wait_final());
    const TurnEvent last = recorder->last();
    const auto* failed = last.as_failed();
    ASSERT_NE(failed, nullptr) << c.status;
    EXPECT_EQ(failed->error.kind, c.kind) << c.status;
    const std::string prefix = "HTTP " + std::to_string(c.status) + ": ";
    EXPECT_TRUE(failed->error.message.starts_with(prefix)) << failed->error.message;
    EXPECT_LE(failed->error.message.size(), 400u);
    EXPECT_EQ(failed->error.message, (prefix + c.body).substr(0, 400));
  }
}

TEST_F(TurnTest, HowStreamsEnd) {
  const std::string tool = sse_event(R"({"choices":[{"delta":{"tool_calls":[]}}]})");
  const std::string error = sse_event(R"({"error":{"message":"Rate limit reached for gpt-4o","code":null}})");
  Script reset = Script::sse_head();
  reset.chunk(sse_event(content_delta("partial"))).reset();
  struct Case {
    Script script;
    std::vector<TurnEvent> events;
  };
  const std::vector<Case> cases = {
      {sse_script(stream_of({"no", " done"}, false)),
       {TurnEvent::delta("no"), TurnEvent::delta(" done"), TurnEvent::done("end_turn")}},
      {sse_script(stream_of({"a"}) + sse_event(content_delta("after done"))),
       {TurnEvent::delta("a"), TurnEvent::done("end_turn")}},
      {sse_script(sse_event(content_delta("x")) + tool),
       {TurnEvent::delta("x"), TurnEvent::failed(new_engine_error(EngineErrorKind::ToolDenied,
                                                                  "the model asked for a tool; Chat Mode runs none"))}},
      {sse_script(error),
       {TurnEvent::failed(new_engine_error(EngineErrorKind::UsageLimit, "Rate limit reached for gpt-4o"))}},
      {reset, {TurnEvent::delta("partial"),
               TurnEvent::failed(new_engine_error(EngineErrorKind::Unavailable, "the stream broke"))}},
  };
  for (const auto& c : cases) {
    server.respond(c.script);
    auto recorder = Recorder::make();
    ASSERT_TRUE(admit(recorder));
    ASSERT_TRUE(recorder->wait_final());
    EXPECT_EQ(recorder->events(), c.events);
  }
}

TEST_F(TurnTest, AnUnreachableEndpointAndTheAgentsOfALaterStep) {
  std::uint16_t port = server.port();
  ProviderEntry gone;
  gone.id = "local:gone";
  gone.title = "Gone";
  gone.kind = ProviderKind::LocalModel;
  gone.launch = LaunchEndpoint{"http://127.0.0.1:1/v1", false};
  auto entries = std::make_shared<std::vector<ProviderEntry>>(*engine.catalogue->snapshot());
  entries->push_back(gone);
  engine.catalogue->publish(entries);
  auto unreachable = Recorder::make();
  ASSERT_TRUE(admit(unreachable, "local:gone"));
  ASSERT_TRUE(unreachable->wait_final());
  EXPECT_EQ(unreachable->last(),
            TurnEvent::failed(new_engine_error(EngineErrorKind::Unavailable, "the endpoint is unreachable")));

  auto agent = Recorder::make();
  ASSERT_TRUE(admit(agent, "codex", "gpt-5"));
  ASSERT_TRUE(agent->wait_final());
  EXPECT_EQ(agent->last(),
            TurnEvent::failed(new_engine_error(EngineErrorKind::Sandbox, "the provider host is not ready")));
  EXPECT_EQ(test::tcp_sockets_on_port(port), 0);
}

TEST_F(TurnTest, ATurnWhoseTaskNeverRunsStillEndsOnce) {
  server.respond(sse_script(stream_of({"never"})));
  runtime.shutdown();
  auto recorder = Recorder::make();
  auto id = admit(recorder);
  ASSERT_TRUE(id);
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(recorder->events(), std::vector<TurnEvent>{TurnEvent::cancelled()});
  EXPECT_EQ(engine.turns->size(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FlattenConversation, IsByteExact) {
  EXPECT_EQ(flatten_conversation({{ChatRole::User, "only <User>this</User>"}}), "only <User>this</User>");
  EXPECT_EQ(flatten_conversation({{ChatRole::System, "be brief"}, {ChatRole::User, "hi"}}),
            "Continue this conversation. Answer the last user message as the assistant, in plain text, without tools.\n"
            "\n<System>\nbe brief\n</System>\n"
            "\n<User>\nhi\n</User>\n");
  EXPECT_EQ(flatten_conversation({{ChatRole::Assistant, "a"}}),
            "Continue this conversation. Answer the last user message as the assistant, in plain text, without tools.\n"
            "\n<Assistant>\na\n</Assistant>\n");
  EXPECT_EQ(std::string_view("Continue this conversation. Answer the last user message as the assistant, in plain "
                             "text, without tools.\n")
                .size(),
            105u);
}

}  // namespace
}  // namespace orv
