#include "app/status.h"

#include <nlohmann/json.hpp>

#include "app/stream_state.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusJson, EightKeysInOrderAlwaysWrittenThenTheStream) {
  EXPECT_EQ(orvelo::toJson(orvelo::Status{}),
            R"({"running":false,"error":"","stream_key":"","local_ip":"","server_url":"",)"
            R"("rtmp_play":"","version":"","remote_url":"","stream":null})");
  orvelo::Status s;
  s.Running = true;
  s.Error = "el puerto \"1935\"\nestá ocupado";
  s.StreamKey = "a\xff" "b";  // not UTF-8: replaced, not dropped
  s.LocalIP = "192.168.1.2";
  s.ServerURL = "rtmp://192.168.1.2:1935/live";
  s.RTMPPlay = "rtmp://192.168.1.2:1935/live/ab";
  s.Version = "1.3.0";
  s.RemoteURL = "http://x:8080/?a=1&b=<2>";
  s.Stream = R"({"live":true,"readers":2})";
  EXPECT_EQ(orvelo::toJson(s),
            "{\"running\":true,\"error\":\"el puerto \\\"1935\\\"\\nestá ocupado\","
            "\"stream_key\":\"a\xef\xbf\xbd" "b\",\"local_ip\":\"192.168.1.2\","
            "\"server_url\":\"rtmp://192.168.1.2:1935/live\","
            "\"rtmp_play\":\"rtmp://192.168.1.2:1935/live/ab\",\"version\":\"1.3.0\","
            "\"remote_url\":\"http://x:8080/?a=1&b=<2>\",\"stream\":{\"live\":true,\"readers\":2}}");
  // Anything but an object is no stream state.
  for (const char* text : {"", "[1]", "nul", "true"}) {
    s.Stream = text;
    EXPECT_NE(orvelo::toJson(s).find(",\"stream\":null}"), std::string::npos) << text;
  }
}

// The media server's answer for the stream's path, as the status carries it.
TEST(StreamState, FromTheServersAnswer) {
  using nlohmann::json;
  json live = json::parse(orvelo::streamStateFromApi(200, R"({
    "name": "live/k", "ready": true, "readyTime": "2026-12-15T10:00:00Z",
    "tracks": ["H264", "MPEG-4 Audio"], "readers": [{"type": "rtmpConn", "id": "4"}],
    "orvelo": {"readerCount": 1, "bitrateKbps": 6120.5, "reconnects": 2,
               "video": {"width": 1920, "height": 1080, "fps": 30.0},
               "audio": {"sampleRate": 48000, "channels": 2}}})"));
  EXPECT_EQ(live, json::parse(R"({"live": true, "since": "2026-12-15T10:00:00Z",
    "video": {"codec": "H.264", "width": 1920, "height": 1080, "fps": 30.0},
    "audio": {"codec": "AAC", "sample_rate": 48000, "channels": 2},
    "bitrate_kbps": 6120.5, "readers": 1, "reconnects": 2})"));
  // Readers waiting, no publisher: not live, no media.
  json waiting = json::parse(orvelo::streamStateFromApi(
      200, R"({"ready": false, "readyTime": null, "tracks": [], "orvelo": {"readerCount": 3}})"));
  EXPECT_EQ(waiting["live"], false);
  EXPECT_TRUE(waiting["since"].is_null());
  EXPECT_TRUE(waiting["video"].is_null());
  EXPECT_EQ(waiting["readers"], 3);
  // No such path yet: nobody publishes or reads.
  EXPECT_EQ(json::parse(orvelo::streamStateFromApi(404, ""))["live"], false);
  // A server that answers wrongly is as good as none.
  for (auto [status, body] : {std::pair{500L, "{}"}, std::pair{200L, "not json"}, std::pair{200L, "[]"}}) {
    EXPECT_EQ(orvelo::streamStateFromApi(status, body), "null") << status << " " << body;
  }
  EXPECT_EQ(orvelo::localStreamState(0, "k"), "null");
}

}  // namespace
