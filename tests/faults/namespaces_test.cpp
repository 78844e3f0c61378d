// Submissions whose root declares namespaces: the rewrite to the destination's identity keeps
// every declaration, so that the posted XML is well-formed for a namespace-aware server and
// means what the source meant.

#include <gtest/gtest.h>

#include <string>

#include "fault_support.hpp"

namespace mirava::testing::faults {
namespace {

// One case of the rewrite: a test name, the declarations written on the source root, and the
// root's children that come before its meta block.
struct Declared {
  std::string name;
  std::string declarations;  // on the source root, before `id`
  std::string body;
};

void PrintTo(const Declared& row, std::ostream* out) {
  *out << row.name;
}

class NamespacedSubmission : public ::testing::TestWithParam<Declared> {};

// Seeds the source with one submission whose root has the row's declarations, copies it without
// media, and checks that the destination holds S3 with its root rewritten.
TEST_P(NamespacedSubmission, IsPostedWithEveryDeclarationOfItsRoot) {
  const Declared& row = GetParam();
  json seed = fault_seed();
  // Replaces every source submission with S3 alone; its root carries the source's id, a source
  // version and an extra attribute, so the rewrite has each one to change or drop.
  seed["projects"][0]["submissions"] = {
      {{"xml", "<aSrc" + row.declarations + " id=\"aSrc\" version=\"vS2\" extra=\"gone\">" +
                   row.body + "<meta><instanceID>uuid:" + S3 + "</instanceID></meta></aSrc>"}}};
  Sandbox sandbox(seed);
  InProcessRunner runner("namespaces");
  runner.write_config(sandbox.config_json("tok-alice", "aSrc", "tok-bob", "aDst"));
  run::RunOptions options;
  options.validate = false;
  options.skip_media = true;
  const RunResult r = runner.run(options);
  ASSERT_EQ(ending_name(r.ending), ending_name(Ending::Done)) << r.failure;
  EXPECT_NE(r.out.find("✅ " + S3 + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(failures_listed(runner.failures_file()).empty());

  const json copied = submission_in(project_in(sandbox.state(), "aDst"), S3);
  ASSERT_FALSE(copied.is_null()) << r.out;
  // The declarations move after the destination's id and version, the extra attribute is dropped,
  // the body is kept byte for byte, and the destination's version and tallybox elements follow
  // meta.
  EXPECT_EQ(copied["xml"], "<aDst id=\"aDst\" version=\"1 (2024-05-14 08:03:51)\"" +
                               row.declarations + ">" + row.body + "<meta><instanceID>uuid:" + S3 +
                               "</instanceID></meta><__version__>vD1</__version__><tallybox>"
                               "<uuid>form-aDst</uuid></tallybox></aDst>");
}

// Names each instantiated test after its row.
std::string declared_name(const ::testing::TestParamInfo<Declared>& info) {
  return info.param.name;
}

// The rows cover prefixes used by a child element and by an attribute, a prefix bound again lower
// down so that the inner and outer p differ, and a default namespace on the root.
INSTANTIATE_TEST_SUITE_P(
    Rewrite, NamespacedSubmission,
    ::testing::Values(Declared{"PrefixOnTheRootUsedByAChildAndAnAttribute",
                               " xmlns:jr=\"http://openrosa.org/javarosa\""
                               " xmlns:orx=\"http://openrosa.org/xforms\"",
                               "<household jr:template=\"\"><size>4</size></household>"
                               "<orx:note>checked</orx:note>"},
                      Declared{"PrefixRedeclaredLowerDown", " xmlns:p=\"urn:first\"",
                               "<g xmlns:p=\"urn:second\"><p:q>inner</p:q></g><p:r>outer</p:r>"},
                      Declared{"DefaultNamespaceOnTheRoot",
                               " xmlns=\"http://www.w3.org/2002/xforms\"", "<q>one</q>"}),
    declared_name);

}  // namespace
}  // namespace mirava::testing::faults
