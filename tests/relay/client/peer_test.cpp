// The relay's request and answer channel against the independent Node peer:
// it seals a request to a key made here and opens the answers sealed here.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "local-providers/core/base64.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/client/request_opening.hpp"
#include "tests/relay/test_support.hpp"

namespace orv::relay {
namespace {

TEST(RelayPeer, ARequestSealedThereOpensHereAndItsAnswersOpenThere) {
  std::string why;
  auto peer = testing::find_peer(why);
  // The peer may be absent on a machine; the reason left in why then becomes a skip message
  // instead of a failure.
  if (!peer) GTEST_SKIP() << why;

  auto made = make_device_keys();
  ASSERT_TRUE(made);
  const std::string id = "0195f0a2-7c1e-7abc-8def-0123456789ab";
  const std::string body =
      R"({"provider":"ollama","model":"llama3","messages":[{"role":"user","content":"Привет"}],"max_output_bytes":1000})";
  const auto public_key = base64url_encode(made->keys.encryption_public_key());
  // The child learns just the public half of the key, so it can seal to this device but the
  // opening has to happen here.
  testing::Child child(peer->node, std::vector<std::string>{"peer.mjs", "relay", public_key, id, body}, peer->dir);
  ASSERT_TRUE(child.started());

  auto request_line = child.read_line();
  ASSERT_TRUE(request_line);
  auto frame = read_server_frame(*request_line);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(frame->request());
  auto opened = open_request(made->keys, *frame->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto plaintext = read_plaintext(opened->body.span());
  ASSERT_TRUE(plaintext) << plaintext.error();
  const auto* turn = std::get_if<TurnRequest>(&*plaintext);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->provider, "ollama");
  // An assertion, because the next line indexes the first message.
  ASSERT_EQ(turn->messages.size(), 1u);
  EXPECT_EQ(turn->messages[0].content, "Привет");

  auto [sender, queue] = make_outgoing_queue();
  auto pending = std::make_shared<PendingRequests>();
  // The sealer moves into the sink, so opened can no longer seal; the answers use the key agreed
  // when the request was opened.
  auto sink = std::make_shared<AnswerSink>(id, sender, pending, std::move(opened->sealer));
  // Two deltas and the closing record make three frames, numbered 0, 1 and 2, which the report
  // must show in that order.
  send_answer(*sink, AnswerBody{AnswerBody::Delta{"При"}});
  send_answer(*sink, AnswerBody{AnswerBody::Delta{"вет"}});
  finish_request(*sink, AnswerBody{AnswerBody::Done{"stop"}});
  while (auto f = queue.try_recv()) child.write(desktop_frame_json(*f) + "\n");
  // Ends the child's input after the last frame; a peer reading to end of input would otherwise
  // wait on us while read_line below waits on it.
  child.close_stdin();

  auto report_line = child.read_line();
  ASSERT_TRUE(report_line);
  EXPECT_EQ(child.wait(), 0);
  const auto report = boost::json::parse(*report_line).as_object();
  EXPECT_EQ(boost::json::serialize(report.at("seqs")), "[0,1,2]");
  const auto& bodies = report.at("bodies").as_array();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].as_string(), R"({"delta":{"text":"При"}})");
  EXPECT_EQ(bodies[1].as_string(), R"({"delta":{"text":"вет"}})");
  EXPECT_EQ(bodies[2].as_string(), R"({"done":{"stop":"stop"}})");
  // Each answer is bound to its number and request id, so a frame given another of either must not
  // open.
  EXPECT_FALSE(report.at("relabelled_seq_opened").as_bool());
  EXPECT_FALSE(report.at("relabelled_id_opened").as_bool());
}

}  // namespace
}  // namespace orv::relay
