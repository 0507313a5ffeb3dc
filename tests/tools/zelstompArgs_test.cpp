// The zelstomp command line, parsed without running anything (the tool's
// library zelstomp_args).
#include <gtest/gtest.h>

#include "zelstomp/zelstompArgs.h"

namespace zel::zelstomp {
namespace {

// A send line with every option must parse. An empty -m still counts as a message. -H and
// --header= both add STOMP headers, leaving the handshake headers empty. The passcode keeps its
// colon, --heart-beat 1000,2000 splits into OUT 1000 and IN 2000, and --connect-timeout 3 is
// stored as 3000 milliseconds.
TEST(ZelstompArgs, EveryOptionReachesItsField) {
  TParseResult r = ParseArguments({"send",
                                   "-L",
                                   "wss://127.0.0.1:15673/ws",
                                   "-d",
                                   "/queue/a",
                                   "-m",
                                   "",
                                   "-H",
                                   "x-a:1",
                                   "--header=reply-to:/temp-queue/r",
                                   "--content-type",
                                   "text/plain",
                                   "--login",
                                   "user",
                                   "--passcode",
                                   "p:w",
                                   "--vhost",
                                   "vh",
                                   "--receipt",
                                   "--heart-beat",
                                   "1000,2000",
                                   "-k",
                                   "-v",
                                   "--connect-timeout",
                                   "3"});
  ASSERT_EQ(r.Error, "");
  const TOptions& o = r.Options;
  EXPECT_EQ(o.Command, TCommand::Send);
  EXPECT_EQ(o.URL, "wss://127.0.0.1:15673/ws");
  EXPECT_EQ(o.Destination, "/queue/a");
  EXPECT_TRUE(o.HasMessage) << "an empty -m is a message";
  EXPECT_EQ(o.Message, "");
  EXPECT_EQ(o.StompHeaders, (std::vector<std::string>{"x-a:1", "reply-to:/temp-queue/r"}));
  EXPECT_TRUE(o.Headers.empty()) << "-H is a STOMP header, not a handshake header";
  EXPECT_EQ(o.ContentType, "text/plain");
  EXPECT_EQ(o.Login, "user");
  EXPECT_EQ(o.Passcode, "p:w");
  EXPECT_EQ(o.VirtualHost, "vh");
  EXPECT_TRUE(o.Receipt && o.Insecure && o.Verbose);
  EXPECT_EQ(o.HeartBeatOut, 1000);
  EXPECT_EQ(o.HeartBeatIn, 2000);
  EXPECT_EQ(o.ConnectTimeoutMs, 3000);

  // The URL may be given without -L. Login and passcode default to guest, and the virtual host
  // defaults to "/".
  r = ParseArguments(
      {"sub", "ws://127.0.0.1:15674/ws", "-d", "/topic/t", "--ack", "client-individual", "-C", "5"});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Options.Command, TCommand::Subscribe);
  EXPECT_EQ(r.Options.URL, "ws://127.0.0.1:15674/ws");
  EXPECT_EQ(r.Options.Ack, "client-individual");
  EXPECT_EQ(r.Options.Count, 5u);
  EXPECT_EQ(r.Options.Login, "guest") << "RabbitMQ's default user";
  EXPECT_EQ(r.Options.Passcode, "guest");
  EXPECT_EQ(r.Options.VirtualHost, "/");
  // With subscribe, --host sets the STOMP virtual host, not a server address.
  EXPECT_EQ(ParseArguments({"subscribe", "-L", "ws://h/ws", "-d", "/q", "--host", "v"}).Options.VirtualHost,
            "v");
  // --help alone parses without a command and sets Help.
  EXPECT_TRUE(ParseArguments({"--help"}).Options.Help);
}

// Each refused line must give exactly this message. Giving both -m and -l gets the same message as
// giving neither, and options of the other command are refused.
TEST(ZelstompArgs, RefusedCommandLines) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Error;
  };
  const TCase cases[] = {
      {{}, "no command given: send or sub (zelstomp --help)"},
      {{"publish", "ws://h/ws"}, "unknown command 'publish' (send or sub)"},
      {{"send", "-d", "/q", "-m", "x"}, "no URL given (zelstomp --help)"},
      {{"send", "http://h/ws", "-d", "/q", "-m", "x"}, "URL must start with ws:// or wss://"},
      {{"send", "ws://h/ws", "ws://g/ws", "-d", "/q", "-m", "x"}, "more than one URL given"},
      {{"send", "ws://h/ws", "-m", "x"}, "no destination given (-d)"},
      {{"send", "ws://h/ws", "-d", "/q"}, "send needs one of -m TEXT or -l"},
      {{"send", "ws://h/ws", "-d", "/q", "-m", "x", "-l"}, "send needs one of -m TEXT or -l"},
      {{"send", "ws://h/ws", "-d", "/q", "-m", "x", "-C", "1"}, "-C and --ack belong to sub"},
      {{"sub", "ws://h/ws", "-d", "/q", "-m", "x"}, "-m, -l and --receipt belong to send"},
      {{"sub", "ws://h/ws", "-d", "/q", "--ack", "sometimes"},
       "option --ack takes auto, client or client-individual"},
      {{"sub", "ws://h/ws", "-d", "/q", "--heart-beat", "10"},
       "option --heart-beat takes OUT,IN in milliseconds"},
      {{"sub", "ws://h/ws", "-d", "/q", "-H", "novalue"}, "header 'novalue' is not 'name:value'"},
      {{"sub", "ws://h/ws", "-d", "/q", "--login", "a\nb"},
       "login, passcode and vhost cannot hold a line break"},
      {{"sub", "ws://h/ws", "-d", "/q", "--bogus"}, "unknown option '--bogus'"},
  };
  // Two cases share the same message, so the argument count (4 and 7) tells them apart in a
  // failure.
  for (const TCase& c : cases) EXPECT_EQ(ParseArguments(c.Args).Error, c.Error) << c.Args.size();
}

// The usage text must describe -H as a STOMP header, leave out the handshake header line written
// as 'Name: value', and still list shared options such as --proxy.
TEST(ZelstompArgs, UsageNamesHeadersAsSTOMPHeaders) {
  const std::string usage = UsageText();
  EXPECT_NE(usage.find("-H, --header NAME:VALUE     a STOMP header"), std::string::npos);
  EXPECT_EQ(usage.find("'Name: value'"), std::string::npos) << "the handshake -H line is left out";
  EXPECT_NE(usage.find("--proxy URL"), std::string::npos) << "the shared options are listed";
}

}  // namespace
}  // namespace zel::zelstomp
