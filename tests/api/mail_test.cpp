// Mail delivery through a real SMTP relay (aiosmtpd on 127.0.0.1): the outbox is sent oldest
// first, a temporary refusal is tried again after a back-off, a permanent one goes to failed/ with
// the relay's reply, a relay that comes up late still gets everything, STARTTLS carries the
// credentials, and no value can add a header. The invoice is mailed with its PDF.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/smtp_sink.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::CommandOutput;
using testing_support::Eventually;
using testing_support::Header;
using testing_support::HeaderCount;
using testing_support::MakeTempDir;
using testing_support::Parts;
using testing_support::SmtpSink;
using testing_support::Str;

constexpr auto kDelivery = std::chrono::seconds(60);

// The [mail] section of a server that delivers to 127.0.0.1:port, trying again after 1 s.
std::string MailConfig(const std::string& outbox, int port, const std::string& extra = "",
                       const std::string& scheme = "smtp") {
  return "[mail]\noutbox_dir = " + outbox +
         "\nfrom = Kovalta Shop <shop@kovalta.test>\nreset_url = https://app.test/reset?token=\n"
         "smtp_url = " +
         scheme + "://127.0.0.1:" + std::to_string(port) + "\nretry_initial_seconds = 1\n" + extra;
}

// The names of the .eml files (or of files with another suffix) in a folder.
std::vector<std::string> Files(const std::string& dir, const std::string& suffix = ".eml") {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir))
    return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(suffix) && !name.starts_with('.'))
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ForgotPassword(ApiServer& server, const std::string& email) {
  const auto r =
      server.Call("POST", "/api/v1/auth/forgot-password", R"({"email":")" + email + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
}

// The reset message reaches the relay whole: envelope, headers, a plain part and an HTML part
// with the link as a button; then it sits in sent/ and the log counts it.
TEST(MailDeliveryTest, TheResetMessageArrivesWithBothParts) {
  const std::string outbox = MakeTempDir();
  const int port = testing_support::FreePort();
  SmtpSink sink(port);
  ApiServer server(MailConfig(outbox, port));
  server.SignUpAndLogin("reset-mail@example.com");
  ForgotPassword(server, "reset-mail@example.com");

  ASSERT_TRUE(sink.WaitForMessages(1, kDelivery)) << server.Process().Stdout();
  const auto msg = sink.Messages().at(0);
  EXPECT_EQ(msg.at("mail_from").as_string(), "shop@kovalta.test");
  ASSERT_EQ(msg.at("rcpt_tos").as_array().size(), 1u);
  EXPECT_EQ(msg.at("rcpt_tos").at(0).as_string(), "reset-mail@example.com");
  EXPECT_EQ(Header(msg, "From"), "Kovalta Shop <shop@kovalta.test>");
  EXPECT_EQ(Header(msg, "To"), "reset-mail@example.com");
  EXPECT_EQ(Header(msg, "Subject"), "Reset your Kovalta password");
  EXPECT_TRUE(
      std::regex_match(Header(msg, "Message-ID"), std::regex(R"(<[^<>@ ]+@kovalta\.test>)")))
      << Header(msg, "Message-ID");
  EXPECT_FALSE(Header(msg, "Date").empty());
  EXPECT_TRUE(msg.at("defects").as_array().empty()) << msg;
  EXPECT_EQ(Parts(msg, "multipart/alternative").size(), 1u);

  const auto plain = Parts(msg, "text/plain");
  const auto html = Parts(msg, "text/html");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(html.size(), 1u);
  EXPECT_EQ(plain[0].at("charset").as_string(), "utf-8");
  const std::string text(plain[0].at("text").as_string());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(https://app\.test/reset\?token=([0-9a-f]{64}))")))
      << text;
  const std::string token = m[1];
  const std::string page(html[0].at("text").as_string());
  EXPECT_NE(page.find("<a href=\"https://app.test/reset?token=" + token + "\""), std::string::npos)
      << page;

  // Moved to sent/ once the relay took it, with the same Message-ID; the token is in no log.
  ASSERT_TRUE(
      Eventually([&] { return Files(outbox + "/sent").size() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Files(outbox).empty());
  const std::string kept =
      testing_support::ReadFile(outbox + "/sent/" + Files(outbox + "/sent")[0]);
  EXPECT_NE(kept.find(": " + Header(msg, "Message-ID") + "\r\n"), std::string::npos) << kept;
  // Every line ends in CRLF, as SMTP wants.
  EXPECT_EQ(std::regex_search(kept, std::regex("[^\r]\n")), false);
  EXPECT_TRUE(Eventually(
      [&] {
        return server.Process().Stdout().find(
                   "Mail outbox: 0 queued, 1 sent, 0 retried, 0 failed") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << server.Process().Stdout();
  EXPECT_EQ(server.Process().Stdout().find(token), std::string::npos);

  // The health check knows nothing of the relay.
  EXPECT_EQ(server.Call("GET", "/health").status, 200);
}

// The low-stock alert reaches the store owner through the relay as plain text.
TEST(MailDeliveryTest, TheLowStockAlertArrives) {
  const std::string outbox = MakeTempDir();
  const int port = testing_support::FreePort();
  SmtpSink sink(port);
  ApiServer server(MailConfig(outbox, port));
  const std::string token = server.MerchantToken("owner-alerts@example.com", "Alert Shop");
  const auto created = server.Call(
      "POST", "/api/v1/products",
      R"({"name":"Miód ĺipowy","price":9,"stock_quantity":12,"sku":"H-1","low_stock_threshold":5})",
      token);
  ASSERT_EQ(created.status, 201) << created.body;
  const auto patched = server.Call("PATCH", "/api/v1/inventory/" + Str(created.json, "data.id"),
                                   R"({"adjustment":-8})", token);
  ASSERT_EQ(patched.status, 200) << patched.body;

  ASSERT_TRUE(sink.WaitForMessages(1, kDelivery)) << server.Process().Stdout();
  const auto msg = sink.Messages()[0];
  EXPECT_EQ(msg.at("rcpt_tos").at(0).as_string(), "owner-alerts@example.com");
  EXPECT_EQ(Header(msg, "Subject"), "Low stock: Miód ĺipowy");
  EXPECT_FALSE(Header(msg, "Message-ID").empty());
  const auto plain = Parts(msg, "text/plain");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(msg.at("parts").as_array().size(), 1u);  // no HTML part, no attachment
  const std::string text(plain[0].at("text").as_string());
  EXPECT_NE(text.find("\"Miód ĺipowy\" (SKU H-1) in Alert Shop is down to 4"), std::string::npos)
      << text;
}

// Answers of the relay and what becomes of the message: 451 twice then taken is delivered once
// after two waits; 550 is final and the message goes to failed/ with the relay's reply.
TEST(MailDeliveryTest, RefusalsTemporaryAndPermanent) {
  struct Case {
    const char* refuse;
    size_t delivered;
    size_t refused;
    const char* counts;
  } cases[] = {
      {"451,451", 1, 2, "Mail outbox: 0 queued, 1 sent, 2 retried, 0 failed"},
      {"550", 0, 1, "Mail outbox: 0 queued, 0 sent, 0 retried, 1 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    const std::string outbox = MakeTempDir();
    const int port = testing_support::FreePort();
    SmtpSink sink(port, {.refuse = c.refuse});
    ApiServer server(MailConfig(outbox, port));
    server.SignUpAndLogin("refused@example.com");
    ForgotPassword(server, "refused@example.com");

    ASSERT_TRUE(Eventually(
        [&] { return server.Process().Stdout().find(c.counts) != std::string::npos; }, kDelivery))
        << server.Process().Stdout();
    EXPECT_EQ(sink.Refused().size(), c.refused);
    EXPECT_EQ(sink.Messages().size(), c.delivered);
    EXPECT_TRUE(Files(outbox).empty());
    EXPECT_EQ(Files(outbox + "/sent").size(), c.delivered);
    EXPECT_EQ(Files(outbox + "/failed").size(), 1 - c.delivered);
    if (c.delivered == 1) {
      EXPECT_EQ(Header(sink.Messages()[0], "To"), "refused@example.com");
      // The waits were the back-off's: 1 s, then 2 s.
      EXPECT_NE(server.Process().Stdout().find("trying again in 1s"), std::string::npos);
      EXPECT_NE(server.Process().Stdout().find("trying again in 2s"), std::string::npos);
    } else {
      const auto replies = Files(outbox + "/failed", ".reply");
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].substr(0, replies[0].size() - 6),
                Files(outbox + "/failed")[0].substr(0, Files(outbox + "/failed")[0].size() - 4));
      const std::string reply = testing_support::ReadFile(outbox + "/failed/" + replies[0]);
      EXPECT_NE(reply.find("550 5.1.1 Mailbox unavailable"), std::string::npos) << reply;
    }
  }
}

// Messages already in the outbox when the server starts are sent, oldest first (by the time they
// were written, not by name); a relay that is down at start and comes up later gets the messages
// written meanwhile.
TEST(MailDeliveryTest, WaitingMessagesAndALateRelay) {
  const std::string outbox = MakeTempDir();
  const int port = testing_support::FreePort();
  const char* names[] = {"c-oldest", "b-middle", "a-newest"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = outbox + "/" + names[i] + ".eml";
    testing_support::WriteFile(
        path, std::string("From: shop@kovalta.test\r\nTo: waiting@example.com"
                          "\r\nSubject: Waiting ") +
                  names[i] + "\r\nMessage-ID: <" + names[i] + "@kovalta.test>\r\n\r\nHello.\r\n");
    const timeval times[2] = {{1700000000 + i * 60, 0}, {1700000000 + i * 60, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  {
    SmtpSink sink(port);
    ApiServer server(MailConfig(outbox, port));
    ASSERT_TRUE(sink.WaitForMessages(3, kDelivery)) << server.Process().Stdout();
    const auto got = sink.Messages();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Header(got[static_cast<size_t>(i)], "Subject"), std::string("Waiting ") + names[i]);
  }

  // The relay is down: the message waits in the outbox, tried again and again, until it is up.
  ApiServer server(MailConfig(outbox, port));
  server.SignUpAndLogin("late@example.com");
  ForgotPassword(server, "late@example.com");
  ASSERT_TRUE(Eventually(
      [&] { return server.Process().Stdout().find("not sent (attempt 2)") != std::string::npos; },
      kDelivery))
      << server.Process().Stdout();
  EXPECT_EQ(Files(outbox).size(), 1u);
  SmtpSink sink(port);
  ASSERT_TRUE(sink.WaitForMessages(1, kDelivery)) << server.Process().Stdout();
  EXPECT_EQ(Header(sink.Messages()[0], "To"), "late@example.com");
  EXPECT_TRUE(Eventually([&] { return Files(outbox).empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Files(outbox + "/sent").size(), 4u);
}

// A message queued longer than two days fails at its next temporary failure, with the reason
// beside it; sent/ keeps a week of messages and prunes the older ones.
TEST(MailDeliveryTest, OldMessagesGiveUpAndSentIsPruned) {
  const std::string outbox = MakeTempDir();
  const int port = testing_support::FreePort();  // nothing listens: the relay is down
  std::filesystem::create_directories(outbox + "/sent");
  const auto age = [](const std::string& path, int days) {
    const time_t t = time(nullptr) - static_cast<time_t>(days) * 86400 - 60;
    const timeval times[2] = {{t, 0}, {t, 0}};
    return utimes(path.c_str(), times) == 0;
  };
  const std::string message =
      "From: shop@kovalta.test\r\nTo: old@example.com\r\nSubject: Old\r\n\r\nHello.\r\n";
  for (const char* name : {"stale-1", "stale-2"}) {
    testing_support::WriteFile(outbox + "/" + name + ".eml", message);
    ASSERT_TRUE(age(outbox + "/" + name + ".eml", 3));
  }
  testing_support::WriteFile(outbox + "/sent/week-old.eml", message);
  ASSERT_TRUE(age(outbox + "/sent/week-old.eml", 8));
  testing_support::WriteFile(outbox + "/sent/recent.eml", message);
  ASSERT_TRUE(age(outbox + "/sent/recent.eml", 6));

  ApiServer server(MailConfig(outbox, port));
  ASSERT_TRUE(Eventually([&] { return Files(outbox + "/failed").size() == 2; }, kDelivery))
      << server.Process().Stdout();
  EXPECT_TRUE(Files(outbox).empty());
  for (const char* name : {"stale-1", "stale-2"}) {
    const std::string reply = testing_support::ReadFile(outbox + "/failed/" + name + ".reply");
    EXPECT_NE(reply.find("gave up after repeated temporary failures"), std::string::npos) << reply;
  }
  EXPECT_TRUE(
      Eventually([&] { return Files(outbox + "/sent") == std::vector<std::string>{"recent.eml"}; },
                 std::chrono::seconds(10)));
  EXPECT_NE(server.Process().Stdout().find("Mail outbox: 0 queued, 0 sent, 0 retried, 2 failed"),
            std::string::npos)
      << server.Process().Stdout();
}

// The graceful stop does not wait for a relay that never answers: the transfer under way is
// ended, the message stays in the outbox for the next start, and the process exits cleanly.
TEST(MailDeliveryTest, TheSenderStopsWithTheServer) {
  const std::string outbox = MakeTempDir();
  const int port = testing_support::FreePort();
  // A relay that takes connections and never says a word.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 16), 0);

  auto server = std::make_unique<ApiServer>(MailConfig(outbox, port));
  server->SignUpAndLogin("stop@example.com");
  ForgotPassword(*server, "stop@example.com");
  ASSERT_EQ(Files(outbox).size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the sender is waiting on the relay
  server->Process().Signal(SIGTERM);
  EXPECT_EQ(server->Process().WaitExit(std::chrono::seconds(20)), 0) << server->Process().Stdout();
  EXPECT_NE(server->Process().Stdout().find("Mail sender stopped"), std::string::npos);
  EXPECT_EQ(Files(outbox).size(), 1u);
  EXPECT_TRUE(Files(outbox + "/sent").empty());
  EXPECT_TRUE(Files(outbox + "/failed").empty());
  close(silent);
}

// Credentials travel only under TLS, and only to a relay whose certificate the server trusts:
// STARTTLS or TLS from the first byte with a throw-away certificate named in ca_file log the
// sender in; the same relay without ca_file, or a relay that offers no TLS, never sees them and
// the message waits in the outbox.
TEST(MailDeliveryTest, TlsCarriesTheCredentials) {
  const std::string certs = MakeTempDir();
  const std::string cert = certs + "/cert.pem", key = certs + "/key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  const std::string secret = "s3cret-relay-pass";
  const std::map<std::string, std::string> env = {{"SMTP_PASSWORD", secret}};
  const std::string login = "smtp_username = mailer\n";
  const std::string trusted = login + "ca_file = " + cert + "\n";

  struct Case {
    const char* name;
    SmtpSink::Options sink;
    std::string settings;
    const char* scheme;
    bool delivered;
  } cases[] = {
      {"STARTTLS", {.cert = cert, .key = key, .auth = "mailer:" + secret}, trusted, "smtp", true},
      {"smtps",
       {.cert = cert, .key = key, .smtps = true, .auth = "mailer:" + secret},
       trusted,
       "smtps",
       true},
      {"untrusted certificate",
       {.cert = cert, .key = key, .auth = "mailer:" + secret},
       login,
       "smtp",
       false},
      {"no TLS offered", {}, trusted, "smtp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outbox = MakeTempDir();
    const int port = testing_support::FreePort();
    SmtpSink sink(port, c.sink);
    ApiServer server(MailConfig(outbox, port, c.settings, c.scheme), env);
    server.SignUpAndLogin("tls@example.com");
    ForgotPassword(server, "tls@example.com");
    if (c.delivered) {
      ASSERT_TRUE(sink.WaitForMessages(1, kDelivery)) << server.Process().Stdout();
      const auto msg = sink.Messages()[0];
      EXPECT_EQ(msg.at("tls"), boost::json::value(true));
      EXPECT_EQ(msg.at("login"), boost::json::value("mailer"));
    } else {
      ASSERT_TRUE(Eventually(
          [&] {
            return server.Process().Stdout().find("not sent (attempt 2)") != std::string::npos;
          },
          kDelivery))
          << server.Process().Stdout();
      EXPECT_TRUE(sink.Messages().empty());
      EXPECT_EQ(Files(outbox).size(), 1u);
    }
    EXPECT_EQ(server.Process().Stdout().find(secret), std::string::npos);
    EXPECT_EQ(server.Process().Stderr().find(secret), std::string::npos);
  }
  std::filesystem::remove_all(certs);
}

// The invoice mailed with its PDF: to the buyer of the stored document or to an address given,
// with the same rules as the other invoice endpoints; names and subjects in any script are
// encoded, and a line break in a name starts no header.
class InvoiceMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    outbox = MakeTempDir();
    port = testing_support::FreePort();
    sink = new SmtpSink(port);
    server = new ApiServer(MailConfig(outbox, port));
    token = server->MerchantToken("mailing@example.com", "Łódź Ünïcode Shop");
    other = server->MerchantToken("other-mailing@example.com", "Other Mailing Shop");
    const auto p = server->Call("POST", "/api/v1/products",
                                R"({"name":"Tea 茶","price":10,"stock_quantity":1000})", token);
    EXPECT_EQ(p.status, 201) << p.body;
    product = Str(p.json, "data.id");
  }
  static void TearDownTestSuite() {
    delete server;
    delete sink;
  }

  // A paid order's invoice id; the customer's fields as JSON members (may be empty). A
  // stored_name is written into the order as a record from before names were held to one line
  // may hold it.
  static std::string Invoice(const std::string& customer, const std::string& stored_name = "") {
    const auto order = server->Call("POST", "/api/v1/orders",
                                    "{" + customer + R"("items":[{"product_id":")" + product +
                                        R"(","quantity":2,"unit_price":10}]})",
                                    token);
    EXPECT_EQ(order.status, 201) << order.body;
    const std::string id = Str(order.json, "data.id");
    if (!stored_name.empty()) {
      server->Database().Query("UPDATE orders SET customer_name = $2 WHERE id = $1",
                               pg::Args(id, stored_name));
    }
    const auto paid =
        server->Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"PAID"})", token);
    EXPECT_EQ(paid.status, 200) << paid.body;
    const auto invoice = server->Call("GET", "/api/v1/orders/" + id + "/invoice", "", token);
    EXPECT_EQ(invoice.status, 200) << invoice.body;
    return Str(invoice.json, "data.id");
  }
  // How many messages were written: once the sender has emptied the outbox, what sent/ holds
  // (counting both folders while it moves a file could count that file twice or not at all).
  static size_t Written() {
    EXPECT_TRUE(Eventually([] { return Files(outbox).empty(); }, kDelivery));
    return Files(outbox + "/sent").size();
  }
  static ApiServer::Reply Send(const std::string& id, const std::string& body,
                               const std::string& as = token) {
    return server->Call("POST", "/api/v1/invoices/" + id + "/send", body, as);
  }

  static inline std::string outbox, token, other, product;
  static inline int port = 0;
  static inline SmtpSink* sink = nullptr;
  static inline ApiServer* server = nullptr;
};

TEST_F(InvoiceMailTest, TheBuyerGetsThePdfAndNoNameAddsAHeader) {
  const std::string id =
      Invoice(R"("customer_name":"Zoë Buyer","customer_email":"zoe@example.com",)",
              "Zoë Buyer\r\nBcc: victim@evil.test");
  const auto sent = Send(id, "");
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(Str(sent.json, "data.to"), "zoe@example.com");
  const size_t before = sink->Messages().size();
  ASSERT_TRUE(sink->WaitForMessages(before + 1, kDelivery)) << server->Process().Stdout();
  const auto msg = sink->Messages().at(before);
  const auto number =
      Str(server->Call("GET", "/api/v1/invoices/" + id, "", token).json, "data.number");

  // One recipient, one To header holding the whole name, no Bcc.
  ASSERT_EQ(msg.at("rcpt_tos").as_array().size(), 1u);
  EXPECT_EQ(msg.at("rcpt_tos").at(0).as_string(), "zoe@example.com");
  EXPECT_EQ(HeaderCount(msg, "To"), 1u);
  EXPECT_EQ(HeaderCount(msg, "Bcc"), 0u);
  const std::string to = Header(msg, "To");
  // The line break is a space, and the address in the name is taken out.
  EXPECT_NE(to.find("Zoë Buyer Bcc:"), std::string::npos) << to;
  EXPECT_EQ(to.find("victim@evil.test"), std::string::npos) << to;
  EXPECT_NE(to.find("<zoe@example.com>"), std::string::npos) << to;
  EXPECT_EQ(Header(msg, "Subject"), "Invoice " + number + " from Łódź Ünïcode Shop");
  // Not ASCII: written as encoded-words, read back whole.
  for (const auto& h : msg.at("raw_headers").as_array()) {
    const std::string name(h.at(0).as_string()), raw(h.at(1).as_string());
    if (name == "Subject" || name == "To") {
      EXPECT_NE(raw.find("=?"), std::string::npos) << name << ": " << raw;
    }
  }
  EXPECT_TRUE(msg.at("defects").as_array().empty()) << msg;

  const auto plain = Parts(msg, "text/plain");
  ASSERT_EQ(plain.size(), 1u);
  const std::string text(plain[0].at("text").as_string());
  EXPECT_NE(text.find("Hello Zoë Buyer"), std::string::npos) << text;
  // Text that is not ASCII travels encoded, never as raw 8-bit bytes.
  const std::string encoding(plain[0].at("transfer_encoding").as_string());
  EXPECT_TRUE(encoding == "quoted-printable" || encoding == "base64") << encoding;
  EXPECT_EQ(plain[0].at("charset").as_string(), "utf-8");
  EXPECT_NE(text.find(number), std::string::npos) << text;
  const auto pdfs = Parts(msg, "application/pdf");
  ASSERT_EQ(pdfs.size(), 1u);
  EXPECT_EQ(pdfs[0].at("disposition").as_string(), "attachment");
  EXPECT_EQ(pdfs[0].at("filename").as_string(), number + ".pdf");
  EXPECT_EQ(pdfs[0].at("transfer_encoding").as_string(), "base64");
  const std::string file = sink->Dir() + "/" + std::string(pdfs[0].at("saved_as").as_string());
  const std::string info = CommandOutput("pdfinfo " + file);
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
  const std::string pdf_text = CommandOutput("pdftotext -layout " + file + " -");
  EXPECT_NE(pdf_text.find(number), std::string::npos) << pdf_text;
  EXPECT_NE(pdf_text.find("Zoë Buyer"), std::string::npos) << pdf_text;
  // What the endpoint serves is what was attached.
  EXPECT_EQ(testing_support::ReadFile(file),
            server->Call("GET", "/api/v1/invoices/" + id + "/pdf", "", token).body);
}

TEST_F(InvoiceMailTest, RecipientsAndRefusals) {
  const std::string with_buyer =
      Invoice(R"("customer_name":"Ada Buyer","customer_email":"ada@example.com",)");
  const std::string without_buyer = Invoice(R"("customer_name":"Nobody",)");

  // An address given wins over the buyer's, and goes without the buyer's name.
  const size_t before = sink->Messages().size();
  const auto given = Send(with_buyer, R"({"to":"accounts@example.org"})");
  ASSERT_EQ(given.status, 202) << given.body;
  EXPECT_EQ(Str(given.json, "data.to"), "accounts@example.org");
  const auto also = Send(without_buyer, R"({"to":"books@example.org"})");
  ASSERT_EQ(also.status, 202) << also.body;
  ASSERT_TRUE(sink->WaitForMessages(before + 2, kDelivery));
  std::vector<std::string> tos;
  for (size_t i = before; i < before + 2; ++i)
    tos.push_back(Header(sink->Messages()[i], "To"));
  std::sort(tos.begin(), tos.end());
  EXPECT_EQ(tos, (std::vector<std::string>{"accounts@example.org", "books@example.org"}));

  // A repeat under the same Idempotency-Key gets the first answer and writes nothing.
  const size_t written = Written();
  const std::map<std::string, std::string> key = {{"Idempotency-Key", "send-once-1"}};
  const auto first =
      server->Call("POST", "/api/v1/invoices/" + with_buyer + "/send", "", token, key);
  ASSERT_EQ(first.status, 202) << first.body;
  const auto repeat =
      server->Call("POST", "/api/v1/invoices/" + with_buyer + "/send", "", token, key);
  EXPECT_EQ(repeat.status, 202) << repeat.body;
  EXPECT_NE(repeat.head.find("Idempotent-Replayed: true"), std::string::npos) << repeat.head;
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(Written(), written + 1);
  ASSERT_TRUE(sink->WaitForMessages(before + 3, kDelivery));

  struct Case {
    std::string id, body, as;
    int status;
    const char* details;
  } cases[] = {
      {without_buyer, "", token, 409, "the document has no buyer e-mail address; give one in to"},
      {without_buyer, R"({"to":""})", token, 409,
       "the document has no buyer e-mail address; give one in to"},
      {with_buyer, R"({"to":"not-an-address"})", token, 400, "to is not a valid e-mail address"},
      {with_buyer, R"({"to":"a@example.com\r\nBcc: b@example.com"})", token, 400,
       "to is not a valid e-mail address"},
      {with_buyer, R"({"to":"\"quoted\"@example.com"})", token, 400,
       "to is not a valid e-mail address"},
      {with_buyer, R"({"to":")" + std::string(250, 'a') + R"(@example.com"})", token, 400, nullptr},
      {with_buyer, R"({"to":42})", token, 400, nullptr},
      {with_buyer, "", other, 404, "invoice not found"},
      {"00000000-0000-4000-8000-000000000000", "", token, 404, "invoice not found"},
      {with_buyer, "", "", 401, nullptr},
  };
  const size_t queued = Written();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " as " + (c.as == token ? "owner" : c.as.empty() ? "nobody" : "other"));
    const auto r = Send(c.id, c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.details != nullptr) {
      EXPECT_EQ(Str(r.json, "error.details"), c.details) << r.body;
    }
  }
  // None of them wrote a message.
  EXPECT_EQ(Written(), queued);
}

// A cashier mails a document to its buyer only; sending it elsewhere is for the store's owner or
// a manager.
TEST_F(InvoiceMailTest, OnlyAnOwnerOrAManagerNamesAnotherRecipient) {
  const std::string id =
      Invoice(R"("customer_name":"Cy Buyer","customer_email":"cy@example.com",)");
  const std::string store = Str(testing_support::TokenClaims(token), "store_id");
  auto member = [&](const std::string& email, const std::string& role) {
    server->SignUpAndLogin(email);
    server->Database().Query(
        "INSERT INTO store_members (store_id, user_id, role) "
        "SELECT $1, id, $3 FROM users WHERE email = $2",
        pg::Args(store, email, role));
    const auto login = server->Call("POST", "/api/v1/auth/login",
                                    R"({"email":")" + email + R"(","password":"password123"})");
    return Str(login.json, "data.access_token");
  };
  const std::string cashier = member("mail-cashier@example.com", "cashier");
  const std::string manager = member("mail-manager@example.com", "manager");
  // A cashier reaches the documents of the orders they recorded: this one's is made theirs.
  server->Database().Query(
      "UPDATE orders SET created_by = (SELECT id FROM users WHERE email = $2) "
      "WHERE id = (SELECT order_id FROM invoices WHERE id = $1)",
      pg::Args(id, std::string("mail-cashier@example.com")));
  const auto refused = Send(id, R"({"to":"someone@example.org"})", cashier);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Str(refused.json, "error.message"), "Recipient not allowed");
  const auto buyer = Send(id, R"({"to":"CY@example.com"})", cashier);
  EXPECT_EQ(buyer.status, 202) << buyer.body;
  EXPECT_EQ(Send(id, "", cashier).status, 202);
  const auto elsewhere = Send(id, R"({"to":"books@example.org"})", manager);
  EXPECT_EQ(elsewhere.status, 202) << elsewhere.body;
  EXPECT_EQ(Str(elsewhere.json, "data.to"), "books@example.org");
}

// Invoice mail cannot carry anyone's mail: a store mails at most invoice_sends_per_day documents
// and one address gets at most 5 from all stores together in any 24 hours (429 with Retry-After
// past either, counted in the database), recipients are ASCII addresses, and the Subject names
// the store without the links in its name.
TEST(InvoiceMailCaps, StoresAndRecipientsHaveDailyCapsAndSubjectsNoLinks) {
  const std::string outbox = MakeTempDir();
  ApiServer server("[mail]\noutbox_dir = " + outbox +
                   "\nfrom = Kovalta Shop <shop@kovalta.test>\ninvoice_sends_per_day = 3\n");
  struct Store {
    std::string token, product;
  };
  const auto open = [&](const std::string& email, const std::string& name) {
    Store s{server.MerchantToken(email, name), ""};
    const auto p = server.Call("POST", "/api/v1/products",
                               R"({"name":"Tea","price":10,"stock_quantity":1000})", s.token);
    EXPECT_EQ(p.status, 201) << p.body;
    s.product = Str(p.json, "data.id");
    return s;
  };
  const auto invoice = [&](const Store& s, const std::string& buyer) {
    const auto order = server.Call("POST", "/api/v1/orders",
                                   R"({"customer_name":"Buyer","customer_email":")" + buyer +
                                       R"(","items":[{"product_id":")" + s.product +
                                       R"(","quantity":1,"unit_price":10}]})",
                                   s.token);
    EXPECT_EQ(order.status, 201) << order.body;
    const std::string id = Str(order.json, "data.id");
    EXPECT_EQ(
        server.Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"PAID"})", s.token)
            .status,
        200);
    return Str(server.Call("GET", "/api/v1/orders/" + id + "/invoice", "", s.token).json,
               "data.id");
  };
  const auto send = [&](const Store& s, const std::string& id, const std::string& to) {
    return server.Call("POST", "/api/v1/invoices/" + id + "/send",
                       to.empty() ? "" : R"({"to":")" + to + R"("})", s.token);
  };
  const auto retry_after = [](const ApiServer::Reply& r) {
    const size_t at = r.head.find("Retry-After: ");
    return at == std::string::npos ? -1 : std::atoi(r.head.c_str() + at + 13);
  };

  // The store's cap.
  const Store a = open("caps-a@example.com", "Best Shop www.evil.example https://evil.example/x");
  const std::string doc = invoice(a, "buyer-a@example.com");
  const auto first = send(a, doc, "");
  ASSERT_EQ(first.status, 202) << first.body << server.Process().Stdout().substr(0, 4000)
                               << server.Process().Stderr().substr(0, 4000);
  for (const char* to : {"one@example.com", "two@example.com"})
    EXPECT_EQ(send(a, doc, to).status, 202) << to;
  const auto store_capped = send(a, doc, "three@example.com");
  EXPECT_EQ(store_capped.status, 429) << store_capped.body;
  EXPECT_EQ(Str(store_capped.json, "error.message"), "Invoice mail limit reached");
  EXPECT_EQ(Str(store_capped.json, "error.details"),
            "the store's invoice mails of the last 24 hours are at their limit: 3 a day");
  EXPECT_GT(retry_after(store_capped), 0) << store_capped.head;
  EXPECT_LE(retry_after(store_capped), 86400) << store_capped.head;

  // The Subject carries the number and the store's name without its links.
  const auto number =
      Str(server.Call("GET", "/api/v1/invoices/" + doc, "", a.token).json, "data.number");
  const auto written = Files(outbox);
  ASSERT_EQ(written.size(), 3u);
  const std::string subject = "Subject: Invoice " + number;
  const std::string subject_line = subject + " from Best Shop\r\n";
  for (const auto& name : written) {
    std::string path = outbox;
    path.append("/").append(name);
    const std::string mail = testing_support::ReadFile(path);
    const std::string head = mail.substr(0, mail.find("\r\n\r\n"));
    EXPECT_NE(head.find(subject_line), std::string::npos) << head;
    EXPECT_EQ(head.find("evil"), std::string::npos) << head;
  }

  // The recipient's cap, shared by every store and blind to case.
  const Store b = open("caps-b@example.com", "Shop B"), c = open("caps-c@example.com", "Shop C");
  const std::string doc_b = invoice(b, "shared@example.com"), doc_c = invoice(c, "x@example.com");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(send(b, doc_b, "").status, 202) << i;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(send(c, doc_c, "shared@example.com").status, 202) << i;
  const auto recipient_capped = send(c, doc_c, "Shared@Example.COM");
  EXPECT_EQ(recipient_capped.status, 429) << recipient_capped.body;
  EXPECT_EQ(Str(recipient_capped.json, "error.details"),
            "the invoice mails to this address in the last 24 hours are at their limit: 5 a day");
  EXPECT_GT(retry_after(recipient_capped), 0) << recipient_capped.head;
  EXPECT_EQ(send(c, doc_c, "").status, 202);  // another address is still open to the store
  EXPECT_EQ(server.Database().Query("SELECT count(*) FROM invoice_sends").Text(0, 0), "9");

  // Addresses the relay cannot take without SMTPUTF8.
  const Store d = open("caps-d@example.com", "Shop D");
  const std::string non_ascii_buyer = invoice(d, "zo\xC3\xAB@example.com");
  struct Case {
    std::string id, to;
    int status;
    const char* details;
  } cases[] = {
      {non_ascii_buyer, "", 400, "the recipient must be an ASCII e-mail address"},
      {non_ascii_buyer, "b\xC3\xBCyer@example.com", 400,
       "the recipient must be an ASCII e-mail address"},
      {non_ascii_buyer,
       "buyer@b\xC3\xBC"
       "cher.example",
       400, "the recipient must be an ASCII e-mail address"},
  };
  const size_t before = Files(outbox).size();
  for (const auto& c : cases) {
    const auto r = send(d, c.id, c.to);
    EXPECT_EQ(r.status, c.status) << c.to << ": " << r.body;
    EXPECT_EQ(Str(r.json, "error.details"), c.details) << c.to;
  }
  EXPECT_EQ(Files(outbox).size(), before);
}

}  // namespace
