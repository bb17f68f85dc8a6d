#include "app/status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusJson, EightKeysInOrderAlwaysWritten) {
  EXPECT_EQ(orvelo::toJson(orvelo::Status{}),
            R"({"running":false,"error":"","stream_key":"","local_ip":"","server_url":"",)"
            R"("rtmp_play":"","version":"","remote_url":""})");
  orvelo::Status s;
  s.Running = true;
  s.Error = "el puerto \"1935\"\nestá ocupado";
  s.StreamKey = "a\xff" "b";  // not UTF-8: replaced, not dropped
  s.LocalIP = "192.168.1.2";
  s.ServerURL = "rtmp://192.168.1.2:1935/live";
  s.RTMPPlay = "rtmp://192.168.1.2:1935/live/ab";
  s.Version = "1.3.0";
  s.RemoteURL = "http://x:8080/?a=1&b=<2>";
  EXPECT_EQ(orvelo::toJson(s),
            "{\"running\":true,\"error\":\"el puerto \\\"1935\\\"\\nestá ocupado\","
            "\"stream_key\":\"a\xef\xbf\xbd" "b\",\"local_ip\":\"192.168.1.2\","
            "\"server_url\":\"rtmp://192.168.1.2:1935/live\","
            "\"rtmp_play\":\"rtmp://192.168.1.2:1935/live/ab\",\"version\":\"1.3.0\","
            "\"remote_url\":\"http://x:8080/?a=1&b=<2>\"}");
}

}  // namespace
