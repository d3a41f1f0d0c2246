/*
 * Pins down how the header parsers split a value into a lowercase type and an ordered list of
 * parameters, and which texts they refuse. Tables of cases feed ParseMediaType and
 * ParseContentDisposition, and Params flattens the result so that names, values and order are
 * compared as one string. Further tests cover lookup by name, the wording of errors and a very
 * long parameter list.
 */
#include "mime/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace vira::mime {
namespace {

// Parameters as "name=value;..." in the order sent.
std::string Params(const HeaderParams& params) {
  std::string out;
  // An empty value still leaves a trace: a parameter x with nothing between its quotes comes out
  // as "x=;", while no parameters at all give "".
  for (const auto& [name, value] : params.entries) out += name + "=" + value + ";";
  return out;
}

TEST(MediaTypeTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string essence;
    std::string params;
  };
  const Case cases[] = {
      {"application/json", true, "application/json", ""},
      {"Application/JSON; Charset=UTF-8", true, "application/json", "charset=UTF-8;"},
      {" \tmultipart/form-data ; boundary=\"a b\\\"c\\\\\" \t", true, "multipart/form-data", "boundary=a b\"c\\;"},
      {"multipart/form-data;boundary=abc;x=\"\"", true, "multipart/form-data", "boundary=abc;x=;"},
      {"text/plain;", true, "text/plain", ""},
      {"text/plain;;a=b; ;", true, "text/plain", "a=b;"},
      {"application/vnd.a+json; q=\"caf\xc3\xa9\"", true, "application/vnd.a+json", "q=caf\xc3\xa9;"},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"application", false, "", ""},
      {"application/", false, "", ""},
      {"/json", false, "", ""},
      {"appli cation/json", false, "", ""},
      {"application/json x", false, "", ""},
      {"text/pl@in", false, "", ""},
      {"text/plain; a", false, "", ""},
      {"text/plain; a=", false, "", ""},
      {"text/plain; a =b", false, "", ""},
      {"text/plain; a= b", false, "", ""},
      {"text/plain; a=b c", false, "", ""},
      {"text/plain; a=\"open", false, "", ""},
      {"text/plain; a=\"ends in backslash\\", false, "", ""},
      {"text/plain; a=\"bell\a\"", false, "", ""},
      {"text/plain; a=b; A=c", false, "", ""},
      {"text/plain; =b", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseMediaType(c.text);
    // Only one side of the result exists, so the message prints the essence of a text wrongly
    // accepted or the error of one wrongly refused.
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->Essence() : parsed.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(parsed->Essence(), c.essence);
    EXPECT_EQ(Params(parsed->params), c.params);
  }
}

TEST(MediaTypeTest, ParamLookupIgnoresLetterCase) {
  auto parsed = ParseMediaType("multipart/form-data; BOUNDARY=Xy");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->params.Get("boundary"), "Xy");
  EXPECT_EQ(parsed->params.Get("Boundary"), "Xy");
  EXPECT_EQ(parsed->params.Get("charset"), std::nullopt);
}

TEST(MediaTypeTest, ErrorNamesTheText) {
  auto parsed = ParseMediaType("text/plain; a=b; a=c");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid media type \"text/plain; a=b; a=c\": duplicate parameter \"a\"");
}

TEST(MediaTypeTest, ManyParameters) {
  std::string text = "multipart/form-data";
  // Comparing each name with those before it would take about 200 million comparisons for 20000
  // parameters, so a quadratic duplicate check shows up here as a slow test.
  for (int i = 0; i < 20000; ++i) text += "; p" + std::to_string(i) + "=v";
  auto parsed = ParseMediaType(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->params.entries.size(), 20000u);
  EXPECT_EQ(parsed->params.entries.back(), (std::pair<std::string, std::string>{"p19999", "v"}));

  // A repeat far from the first use, in another letter case.
  auto repeated = ParseContentDisposition("form-data" + text.substr(text.find(';')) + "; P0=w");
  // The text from its first semicolon on is reused, giving "form-data; p0=v; ... ; p19999=v;
  // P0=w". The error names the parameter in lower case, not as the repeat spelled it.
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message().ends_with(": duplicate parameter \"p0\"")) << repeated.error().message();
}

TEST(ContentDispositionTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::string params;
  };
  // A disposition is a single word without a slash and may stand alone. The name "filename*" keeps
  // its star and its value stays encoded: %20 is not turned into a blank.
  const Case cases[] = {
      {"form-data; name=\"metadata\"", true, "form-data", "name=metadata;"},
      {"FORM-DATA; NAME=archive; filename=\"site.tar.gz\"", true, "form-data", "name=archive;filename=site.tar.gz;"},
      {"form-data; name=\"a\\\"b\"; filename*=UTF-8''x%20y", true, "form-data", "name=a\"b;filename*=UTF-8''x%20y;"},
      {"attachment", true, "attachment", ""},
      {"", false, "", ""},
      {"; name=x", false, "", ""},
      {"form-data; name", false, "", ""},
      {"form-data name=x", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseContentDisposition(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(Params(parsed->params), c.params);
  }
}

}  // namespace
}  // namespace vira::mime
