// The launcher's naming of the modules imported while the interpreter
// started, on modules of the test's own (tests/fixtures/names): each case is
// a module compiled under a relative name, as the packager compiles it, and
// put into sys.modules with a compiled file in or out of the folder; after
// the walk, one code object of it has the expected file name.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "launcher.h"

namespace {

struct NameCase {
  const char *name;      // the case in names_cases.py
  const char *expected;  // its code object's file name after the walk
};

std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.name; }

const NameCase Cases[] = {
    {"function", "/app/lib/start-up/own.py"},
    {"method", "/app/lib/own.py"},
    {"static method", "/app/lib/own.py"},
    {"class method", "/app/lib/own.py"},
    {"property getter", "/app/lib/own.py"},
    {"property setter", "/app/lib/own.py"},
    {"class in a class", "/app/lib/own.py"},
    {"function in a function", "/app/lib/own.py"},
    {"module of a package", "/app/lib/pkg/own.py"},
    {"in the archive", "/app/lib/library.zip/pkg/own.py"},
    // What is not the module's own, or not the folder's, is left as it is.
    {"another file's function", "other.py"},
    {"another module's class", "other.py"},
    {"a class of another file of the same name", "elsewhere/own.py"},
    {"outside the folder", "own.py"},
    {"a place that only starts alike", "own.py"},
    {"from a source", "own.py"},
    {"an absolute name", "/build/own.py"},
    {"a made-up name", "<own>"},
    {"another file name", "mine.py"},
};

PyObject *Fixture;  // names_cases

// The interpreter, started on the standard library of the tests' own
// folder as the launcher starts it, with the cases prepared and walked.
class Names : public ::testing::TestWithParam<NameCase> {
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
};

std::string Named(const char *name) {
  PyObject *value = PyObject_CallMethod(Fixture, "named", "s", name);
  if (value == nullptr) {
    PyErr_Print();
    return "(failed)";
  }
  std::string text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : "(not a string)";
  Py_DECREF(value);
  return text;
}

TEST_P(Names, CodeIsNamedInTheFolderOnlyWhereItIsTheModulesOwn) {
  EXPECT_EQ(Named(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<NameCase> &param) {
                           std::string name;
                           for (const char *p = param.param.name; *p; ++p) name += isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

}  // namespace
