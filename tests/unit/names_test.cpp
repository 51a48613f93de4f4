// The launcher's naming of the modules imported while the interpreter
// started, on modules of the test's own (tests/fixtures/names): each case is
// a module compiled under a relative name, as the packager compiles it, and
// put into sys.modules with a compiled file in or out of the folder; after
// the walk, one code object of it has the expected file name.
#include <gtest/gtest.h>

#include <string>

#include "launcher.h"

namespace {

// The cases of names_cases.py, which knows what each should be named.
const char *const Cases[] = {
    "function",
    "method",
    "static method",
    "class method",
    "property getter",
    "property setter",
    "class in a class",
    "function in a function",
    "module of a package",
    "in the archive",
    "another file's function",
    "another module's class",
    "a class of another file of the same name",
    "outside the folder",
    "a place that only starts alike",
    "from a source",
    "an absolute name",
    "a made-up name",
    "another file name",
};

PyObject *Fixture;  // names_cases

// The interpreter, started on the standard library of the tests' own
// folder as the launcher starts it, with the cases prepared and walked.
class Names : public ::testing::TestWithParam<const char *> {
 protected:
  static void SetUpTestSuite() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    ASSERT_FALSE(PyStatus_Exception(PyConfig_SetBytesString(&config, &config.home, BASE_APP_DIR)));
    const std::string lib = std::string(BASE_APP_DIR) + "/lib";
    const std::string entries[] = {lib + "/start-up", lib + "/library.zip", lib, NAMES_FIXTURES};
    for (const std::string &entry : entries) {
      wchar_t *wide = Py_DecodeLocale(entry.c_str(), nullptr);
      ASSERT_NE(wide, nullptr);
      ASSERT_FALSE(PyStatus_Exception(PyWideStringList_Append(&config.module_search_paths, wide)));
      PyMem_RawFree(wide);
    }
    config.module_search_paths_set = 1;
    ASSERT_FALSE(PyStatus_Exception(Py_InitializeFromConfig(&config)));
    PyConfig_Clear(&config);
    Fixture = PyImport_ImportModule("names_cases");
    ASSERT_NE(Fixture, nullptr);
    PyObject *done = PyObject_CallMethod(Fixture, "prepare", nullptr);
    ASSERT_NE(done, nullptr);
    Py_DECREF(done);
    ASSERT_EQ(NameLoadedModules(), 0);
    // Walked again, nothing changes.
    ASSERT_EQ(NameLoadedModules(), 0);
  }

  static void TearDownTestSuite() {
    Py_CLEAR(Fixture);
    ASSERT_EQ(Py_FinalizeEx(), 0);
  }
};

std::string Call(const char *function, const char *name) {
  PyObject *value = PyObject_CallMethod(Fixture, function, "s", name);
  if (value == nullptr) {
    PyErr_Print();
    return "(failed)";
  }
  std::string text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : "(not a string)";
  Py_DECREF(value);
  return text;
}

TEST_P(Names, CodeIsNamedInTheFolderOnlyWhereItIsTheModulesOwn) {
  EXPECT_EQ(Call("named", GetParam()), Call("expected", GetParam()));
}

TEST_F(Names, TheTableHoldsEveryCase) {
  PyObject *cases = PyObject_GetAttrString(Fixture, "CASES");
  ASSERT_NE(cases, nullptr);
  EXPECT_EQ(PyObject_Length(cases), (Py_ssize_t)(sizeof Cases / sizeof Cases[0]));
  Py_DECREF(cases);
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                           std::string name;
                           for (const char *p = param.param; *p; ++p)
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

}  // namespace
