#include "detector/credential_detector.h"

#include <gtest/gtest.h>

#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> found(const std::string& text, std::set<std::string> allow = {}) {
  CredentialDetectorImpl d(300, std::move(allow));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : d.detect_in_text(text)) out.emplace_back(f.pattern_id, f.value);
  return out;
}

using Found = std::vector<std::pair<std::string, std::string>>;

const std::string kRandom40 = "q7Zp2Lx9Vb4Nc8Mw1Kd6Hf3Gj5Rt0Ys+Ua/Eo_Ii-";  // 42 characters, high entropy

TEST(Credentials, FamiliesAndLabelledValues) {
  const std::string github = "ghp_" + std::string("a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8");
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  struct Case {
    std::string text;
    Found expected;
  } cases[] = {
      {"password: hunter2345", {{"password_labelled", "hunter2345"}}},
      {"Password = \"s3cr3t!!\";", {{"password_labelled", "s3cr3t!!"}}},
      {"password: yes", {}},
      {"pwd: none", {}},
      {"password: abc", {}},
      {"key AKIAIOSFODNN7EXAMPLE here", {{"api_key_aws", "AKIAIOSFODNN7EXAMPLE"}}},
      {"use " + github, {{"api_key_github", github}}},
      {"xoxb-1234567890-abcdefghij", {{"api_key_slack", "xoxb-1234567890-abcdefghij"}}},
      {"Authorization: " + jwt, {{"jwt_token", jwt}}},
      {"the token is here " + kRandom40, {{"high_entropy_near_keyword", kRandom40}}},
      {"nothing to see here " + kRandom40, {}},
      {"the token is " + std::string(28, 'a'), {}},  // near a keyword, but entropy 0
      // A labelled value is not reported again by the entropy rule.
      {"api_key=" + kRandom40, {{"password_labelled", kRandom40}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.expected) << c.text;
}

// A label governs a value the way a form does, and the value must read as a
// secret: the words of a sentence after "token" or "API key" are not secrets.
TEST(Credentials, LabelsInProseAndIdentifiers) {
  const std::string secret = "wJarXUtnFEMH7K9MDENGbPxRfkCYEXAMPKEYq3u/";  // 40 characters of base64
  const std::string key_id = "AKIAXYZWHRTUVM7EXAMP";
  struct Case {
    std::string text;
    Found expected;
  } cases[] = {
      {"the API key rotated by the supplier. The token expired overnight", {}},
      {"and the secret remained unchanged.", {}},
      {"password: Sunshine", {}},  // a word, however labelled
      {"Password: ********", {}},  // a mask
      {"the token 1234567 was issued", {}},
      {"pass drop.unused.levels to the model", {}},
      // Words whose spaces the text layer lost are as varied as a key.
      {"the token list Thesefunctionsaredocumentedonpage104 and more", {}},
      {"PIN password: 483920", {{"password_labelled", "483920"}}},
      {"db_password = Tr0ub4dor3", {{"password_labelled", "Tr0ub4dor3"}}},
      {"{\"password\": \"hunter2345\"}", {{"password_labelled", "hunter2345"}}},
      {"password_hash: 5f4dcc3b5aa765d61d8327deb882cf99", {}},  // the label is part of an identifier
      {"aws_access_key_id = " + key_id + "\naws_secret_access_key = " + secret,
       {{"api_key_aws", key_id}, {"password_labelled", secret}}},
      {"Secret access key: " + secret, {{"password_labelled", secret}}},
      // The secret on the line after its key id, with no label of its own.
      {"Access key ID\n" + key_id + "\n" + secret, {{"api_key_aws", key_id}, {"high_entropy_near_keyword", secret}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.expected) << c.text;
}

TEST(Credentials, WhatReadsAsASecret) {
  struct {
    const char* value;
    bool governed;
    bool secret;
  } cases[] = {
      {"hunter2345", false, true},      {"Kestrel-4827!", false, true},
      {"s3cr3t!!", true, true},         {"iNtErNaL", true, true},
      {"iNtErNaL", false, false},       {"483920", true, true},
      {"483920", false, false},         {"expired", true, false},
      {"Rotated.", false, false},       {"UNCHANGED", true, false},
      {"re-issued", true, false},       {"unfortunately", true, false},
      {"qzjxkvbwmtplfrgd", true, true}, {"drop.unused.levels", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_a_secret(c.value, c.governed), c.secret) << c.value;
}

TEST(Credentials, AllowListedValuesAreNeverReported) {
  EXPECT_TRUE(found("password: hunter2345 AKIAIOSFODNN7EXAMPLE", {"hunter2345", "AKIAIOSFODNN7EXAMPLE"}).empty());
}

TEST(Credentials, APemKeyRunsToItsNearestEndMarker) {
  std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu"
      "\n-----END RSA PRIVATE KEY-----";
  Found f = found("before\n" + key + "\nafter");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0], std::make_pair(std::string("private_key_pem"), key));
  Found no_end = found("-----BEGIN   PRIVATE KEY----- and nothing else");
  ASSERT_FALSE(no_end.empty());
  EXPECT_EQ(no_end[0].second, "-----BEGIN   PRIVATE KEY-----");
  EXPECT_NEAR(shannon_entropy(std::string(28, 'a')), 0.0, 1e-12);
  EXPECT_NEAR(shannon_entropy("abcd"), 2.0, 1e-12);
}

class CredentialPages : public ::testing::Test {
 protected:
  void SetUp() override { engine::set_render_log_folder(dir.path() / "v"); }
  testing::TempDir dir;
};

TEST_F(CredentialPages, MatchesAreBoxedOnTheWordsThatHoldThem) {
  fs::path pdf = dir.path() / "secrets.pdf";
  fixtures::PageSpec page;
  page.text = {{72, 100, 12, "The shared password: hunter2345 for the portal."},
               {72, 200, 10, "-----BEGIN RSA PRIVATE KEY-----"},
               {72, 215, 10, "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu"},
               {72, 230, 10, "-----END RSA PRIVATE KEY-----"}};
  fixtures::write_pdf(pdf, {{page}, "", "", ""});
  CredentialDetectorImpl d(300, {});
  std::vector<std::pair<int, int>> heard;
  auto pages = d.detect_in_document(pdf, [&](int done, int of) { heard.emplace_back(done, of); });
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 1}}));
  const auto& matches = pages[0].matches;
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].pattern_id, "private_key_pem");
  EXPECT_EQ(matches[1].pattern_id, "password_labelled");
  EXPECT_EQ(matches[1].text, "hunter2345");
  // The password's box is the word that holds it; the key's box spans its three lines.
  EXPECT_GT(matches[1].bbox->x, 72 * 300 / 72);
  EXPECT_LT(matches[1].bbox->width, 400);
  EXPECT_GT(matches[0].bbox->height, 2 * (230 - 200) * 300 / 72 - 100);
  EXPECT_NE(matches[1].context.find("shared password: hunter2345 for"), std::string::npos);
  EXPECT_EQ(matches[1].context.find('\n'), std::string::npos);
}

TEST_F(CredentialPages, AnUnreadableDocumentYieldsNoPagesAndNoError) {
  testing::write_file(dir.path() / "bad.pdf", "not a pdf");
  CredentialDetectorImpl d(300, {});
  EXPECT_TRUE(d.detect_in_document(dir.path() / "bad.pdf").empty());
}

}  // namespace
}  // namespace velloran::detector
