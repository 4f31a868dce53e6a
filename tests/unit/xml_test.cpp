#include "xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main.h"
#include "section.h"
#include "section_fixture.h"

using section_fixture::ConfigTest;
using section_fixture::data_path;
using section_fixture::slurp;
using section_fixture::TestSection;

namespace {

std::vector<int> ids_of(const Subsection& subsection) {
    std::vector<int> ids;
    for (const Item& item : subsection.items) ids.push_back(item.id);
    return ids;
}

std::vector<std::string> items_of(const StringList& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

std::vector<std::string> comments_of(const Subsection& subsection) {
    std::vector<std::string> out;
    for (const Item& item : subsection.items) out.push_back(item.fields[1].text);
    return out;
}

// A configuration text: the fixture with `from` replaced by `to`.
std::string fixture_with(const std::string& from, const std::string& to) {
    std::string text = slurp(data_path("config.xml"));
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class XmlTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        alpha_ = std::make_unique<TestSection>("alpha");
        test_ = std::make_unique<TestSection>("test");
    }
    void TearDown() override {
        test_.reset();
        alpha_.reset();
        ConfigTest::TearDown();
    }
    std::unique_ptr<TestSection> alpha_, test_;
};

TEST_F(XmlTest, LoadsEveryFieldType) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    const FieldVector& g = test_->global;
    EXPECT_EQ(-3, g[0].int_value);
    EXPECT_EQ(4294967295u, g[1].uint_value);
    EXPECT_EQ(0, g[2].int_value);
    EXPECT_EQ("Fish & chips <here>", g[3].text);
    EXPECT_EQ(10240u, g[4].uint_value);
    EXPECT_EQ(5368709120ull, g[5].long_value);
    EXPECT_EQ(2.25, g[6].double_value);
    EXPECT_EQ(2, g[7].int_value);
    EXPECT_TRUE(g[7].options[2].selected);
    EXPECT_FALSE(g[7].options[1].selected);  // the schema's default is cleared
    EXPECT_EQ(0x5, g[8].int_value);
    EXPECT_EQ((std::vector<std::string>{"red", "blue"}), items_of(g[8].strings));
    EXPECT_TRUE(g[9].active);
    EXPECT_EQ(22, g[9].int_value);  // the first bound may exceed the second
    EXPECT_EQ(3, g[9].int_value2);
    EXPECT_EQ("line one\nline two", g[10].text);
    EXPECT_EQ(7, alpha_->global[0].int_value);

    const Subsection& rules = test_->subsections[0];
    ASSERT_EQ(2u, rules.items.size());
    const FieldVector& first = rules.items.front().fields;
    EXPECT_EQ("test", rules.items.front().section);
    EXPECT_EQ("rule", rules.items.front().subsection);
    EXPECT_EQ(1, first[0].int_value);
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), items_of(first[2].strings));
    EXPECT_TRUE(first[3].ip_ranges.has("200.0.0.1"));
    EXPECT_FALSE(first[3].ip_ranges.has("9.0.0.1"));
    EXPECT_TRUE(first[4].port_ranges.has(8042));
    EXPECT_FALSE(first[5].active);  // switched off: typed value untouched
    EXPECT_EQ("1,2", first[5].text);
    EXPECT_EQ(0, first[5].int_value);
    EXPECT_TRUE(first[6].active);
    EXPECT_EQ(1, first[6].int_value);  // option names ignore case
    EXPECT_EQ(5, first[6].int_value2);
    EXPECT_EQ("built in", first[7].text);  // disabled fields are never loaded
    EXPECT_EQ(1, first[8].int_value);

    const FieldVector& second = rules.items.back().fields;
    EXPECT_EQ(0, second[0].int_value);
    EXPECT_FALSE(second[4].port_ranges.has(75));
    EXPECT_TRUE(second[5].active);  // no attribute means active
    EXPECT_EQ(9, second[5].int_value);
    // A missing optional element leaves the template field as it was.
    EXPECT_FALSE(second[6].active);
    EXPECT_EQ("", second[6].text);
    // An empty option: none selected, index as before.
    EXPECT_EQ(0, second[8].int_value);
    for (const StringSelect& option : second[8].options) EXPECT_FALSE(option.selected);

    EXPECT_EQ(1, test_->updates);
    EXPECT_EQ(1, alpha_->updates);
}

TEST_F(XmlTest, SelectManyKeepsOnlyTheLatestChoice) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    EXPECT_EQ(0x5, test_->global[8].int_value);
    ASSERT_EQ(1, config_text_load(
                     fixture_with("<colours>red,blue</colours>", "<colours>blue</colours>"), 1));
    EXPECT_EQ(0x4, test_->global[8].int_value);
    EXPECT_FALSE(test_->global[8].options[0].selected);
    EXPECT_TRUE(test_->global[8].options[2].selected);
}

TEST_F(XmlTest, SaveIsByteStableAndKeepsUnknownElements) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    const std::string first = dir_ + "/first.xml";
    const std::string second = dir_ + "/second.xml";
    ASSERT_TRUE(config_save(first.c_str()));
    ASSERT_EQ(1, config_load(1, first.c_str()));
    ASSERT_TRUE(config_save(second.c_str()));
    const std::string saved = slurp(first);
    EXPECT_EQ(saved, slurp(second));

    EXPECT_NE(std::string::npos, saved.find("<inner>unknown top-level elements stay</inner>"));
    // Disabled fields are written, optional ones carry their switch.
    EXPECT_NE(std::string::npos, saved.find("<hidden>built in</hidden>"));
    EXPECT_NE(std::string::npos, saved.find("<hours active=\"false\">1,2</hours>"));
    EXPECT_NE(std::string::npos, saved.find("<window active=\"true\">22,3</window>"));
    EXPECT_NE(std::string::npos, saved.find("Fish &amp; chips &lt;here&gt;"));
    // Entries keep their order, after the global fields.
    size_t notes = saved.find("<notes>");
    size_t rule1 = saved.find("<comment>first</comment>");
    size_t rule2 = saved.find("<comment>second</comment>");
    EXPECT_LT(notes, rule1);
    EXPECT_LT(rule1, rule2);
    // The reloaded values are the saved ones.
    EXPECT_EQ("line one\nline two", test_->global[10].text);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), comments_of(test_->subsections[0]));

    struct stat st;
    ASSERT_EQ(0, stat(first.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Nothing is left beside the saved files.
    int files = 0;
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files++;
    closedir(d);
    EXPECT_EQ(2, files);
}

TEST_F(XmlTest, SaveReplacesAnExistingFileAndReportsFailure) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    const std::string path = write_file("quillvane.xml", "old contents");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    ASSERT_TRUE(config_save(path.c_str()));
    EXPECT_NE(std::string::npos, slurp(path).find("<quillvane>"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EXPECT_FALSE(config_save((dir_ + "/missing/quillvane.xml").c_str()));
    EXPECT_TRUE(logged("unable to create the configuration file"));
}

TEST_F(XmlTest, SaveCreatesMissingSectionElements) {
    ASSERT_EQ(1, config_text_load("<quillvane><other>x</other></quillvane>", 1));
    EXPECT_EQ(0, test_->updates);  // no element: not loaded
    const std::string path = dir_ + "/out.xml";
    ASSERT_TRUE(config_save(path.c_str()));
    const std::string saved = slurp(path);
    EXPECT_NE(std::string::npos, saved.find("<other>x</other>"));
    EXPECT_NE(std::string::npos, saved.find("<count>5</count>"));
    EXPECT_NE(std::string::npos, saved.find("<number>1</number>"));
}

TEST_F(XmlTest, AppendAndReplace) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    const std::vector<int> before = ids_of(test_->subsections[0]);

    // BOOL and size fields have no valid empty value: the global ones must be
    // given.
    const std::string one_rule =
        "<quillvane><test><count>9</count><flag>true</flag><size>1</size><bigsize>1</bigsize>"
        "<rule><enabled>true</enabled><comment>third</comment></rule></test></quillvane>";
    ASSERT_EQ(1, config_text_load(one_rule, 0));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}),
              comments_of(test_->subsections[0]));
    EXPECT_EQ(9, test_->global[0].int_value);

    ASSERT_EQ(1, config_text_load(one_rule, 1));
    EXPECT_EQ((std::vector<std::string>{"third"}), comments_of(test_->subsections[0]));

    // A reload gives every entry a new id.
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    for (int id : ids_of(test_->subsections[0])) {
        for (int old : before) EXPECT_NE(old, id);
        EXPECT_NO_THROW(test_->item_get(id));
    }
    for (int old : before) EXPECT_THROW(test_->item_get(old), ConfigError);
}

TEST_F(XmlTest, MissingSectionIsLeftAlone) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    ASSERT_EQ(1, config_text_load("<quillvane><alpha><number>8</number></alpha></quillvane>", 1));
    EXPECT_EQ(8, alpha_->global[0].int_value);
    EXPECT_EQ(2, alpha_->updates);
    EXPECT_EQ(1, test_->updates);
    EXPECT_EQ(2u, test_->subsections[0].items.size());
    EXPECT_THROW(test_->load(document, 1), ConfigError);
}

// A run-time load with one value that does not fit: reported, and no
// section changes, not even those whose values were all good.
struct FlawedCase {
    const char* from;
    const char* to;
    const char* message;
};

TEST_F(XmlTest, RuntimeLoadWithFlawedValueChangesNothing) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    documentsynctime = 1;
    const std::string saved_document = [] {
        TiXmlPrinter printer;
        document.Accept(&printer);
        return std::string(printer.CStr());
    }();
    const FlawedCase cases[] = {
        {"<flag>FALSE</flag>", "<flag>True</flag>",
         "flawed XML file, section test, element : flag must be true or false, but it is given "
         "value True"},
        {"<size>10 kb</size>", "<size>5g</size>",
         "flawed XML file, section test, element : size must be a file size (for example 120, "
         "10K, 1M), but it is given value 5g"},
        {"<limit>4294967295</limit>", "<limit>4294967296</limit>",
         "section test, element : limit must be a positive integer, but it is given value "
         "4294967296"},
        {"<count>-3</count>", "<count>3000000000</count>", "count must be an integer"},
        {"<ports>80,8000-8080</ports>", "<ports>70000</ports>",
         "flawed XML file, section test, element rule: ports must be a port range list (see "
         "manual), but it is given value 70000"},
        {"<sources>10.0.0.0-</sources>", "<sources>10.1.2</sources>",
         "sources must be an IP range list (see manual)"},
        {"<window active=\"true\">22,3</window>", "<window active=\"true\">0,24</window>",
         "window must be a couple of integers between 0 and 23 inclusive, but it is given value "
         "0,24"},
        {"<days active=\"true\">mon,FRI</days>", "<days active=\"true\">mon,someday</days>",
         "days must be a couple of strings among these values : sun,mon,tue,wed,thu,fri,sat"},
        {"<ratio>2.25</ratio>", "<ratio>fast</ratio>", "ratio must be a floating point number"},
        {"<enabled>false</enabled>", "<enabled></enabled>", "enabled must be true or false"},
        // A word that names no option is a typo, not a choice of nothing.
        {"<colour>blue</colour>", "<colour>purple</colour>",
         "colour must be a string among these values : red,green,blue, but it is given value "
         "purple"},
        {"<colours>red,blue</colours>", "<colours>red,bleu</colours>",
         "colours must be a list of strings among these values : red,green,blue, but it is "
         "given value red,bleu"},
        // Elements the schema does not name, in the section and in an entry.
        {"<ratio>2.25</ratio>", "<ratio>2.25</ratio><rules>typo</rules>",
         "flawed XML file, section test, element : unknown element rules, given value typo"},
        {"<comment>first</comment>", "<comment>first</comment><port>80</port>",
         "flawed XML file, section test, element rule: unknown element port, given value 80"},
    };
    for (const FlawedCase& c : cases) {
        SCOPED_TRACE(c.to);
        // A change in the alpha section, loaded first, must not survive.
        std::string text = fixture_with(c.from, c.to);
        text.replace(text.find("<number>7</number>"), 18, "<number>6</number>");
        EXPECT_EQ(0, config_text_load(text, 1));
        EXPECT_TRUE(logged(c.message));
        const std::string path = write_file("flawed.xml", text);
        EXPECT_EQ(0, config_load(0, path.c_str()));

        EXPECT_EQ(7, alpha_->global[0].int_value);
        EXPECT_EQ(1, alpha_->updates);
        EXPECT_EQ(1, test_->updates);
        EXPECT_EQ(0, test_->global[2].int_value);
        EXPECT_EQ(10240u, test_->global[4].uint_value);
        EXPECT_EQ(2u, test_->subsections[0].items.size());
        EXPECT_EQ(1u, alpha_->subsections[0].items.size());
        EXPECT_EQ(1, documentsynctime);
        TiXmlPrinter printer;
        document.Accept(&printer);
        EXPECT_EQ(saved_document, printer.CStr());
    }
    // The same value accepted where it fits: INT_RANGE bounds are inclusive.
    EXPECT_EQ(1, config_text_load(fixture_with("<window active=\"true\">22,3</window>",
                                               "<window active=\"true\">0,23</window>"),
                                  1));
    EXPECT_EQ(23, test_->global[9].int_value2);
}

TEST_F(XmlTest, DirectSectionLoadIsWholeToo) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    const std::vector<int> ids = ids_of(test_->subsections[0]);
    for (const char* to : {"<count>x</count>", "<count>-3</count><rule><ports>0</ports></rule>"}) {
        SCOPED_TRACE(to);
        TiXmlDocument bad;
        bad.Parse(fixture_with("<count>-3</count>", to).c_str());
        ASSERT_FALSE(bad.Error());
        EXPECT_FALSE(test_->validate(bad));
        EXPECT_FALSE(test_->load(bad, 0));
        EXPECT_EQ(-3, test_->global[0].int_value);
        EXPECT_EQ(ids, ids_of(test_->subsections[0]));
        EXPECT_EQ(1, test_->updates);
    }
    TiXmlDocument good;
    good.Parse(fixture_with("<count>-3</count>", "<count>1</count>").c_str());
    EXPECT_TRUE(test_->validate(good));
    EXPECT_EQ(1, test_->updates);
    EXPECT_TRUE(test_->load(good, 1));
    EXPECT_EQ(1, test_->global[0].int_value);
    EXPECT_EQ(2, test_->updates);
}

TEST_F(XmlTest, RuntimeLoadFailuresReturnZero) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    documentsynctime = 1;
    EXPECT_EQ(0, config_load(1, (dir_ + "/absent.xml").c_str()));
    EXPECT_EQ(0, config_load(1, write_file("broken.xml", "<quillvane><test>").c_str()));
    EXPECT_EQ(0, config_text_load("not xml at all <", 1));
    EXPECT_EQ(0, config_text_load("<other><test><count>1</count></test></other>", 1));
    EXPECT_TRUE(logged("configuration document has no root element quillvane"));
    // A URL: fetched over HTTP, and a failed fetch is a failed load.
    EXPECT_EQ(0, config_load(1, "http://127.0.0.1:1/quillvane.xml"));
    EXPECT_EQ(0, config_load(1, "http://host:8x/"));
    EXPECT_EQ(-3, test_->global[0].int_value);
    EXPECT_EQ(1, test_->updates);
    EXPECT_EQ(1, documentsynctime);
    EXPECT_NE(nullptr, document.FirstChildElement("quillvane"));
}

TEST_F(XmlTest, SyncTimeIsSetOnlyOnMasters) {
    time_t before = time(nullptr);
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    EXPECT_GE(documentsynctime, before);
    documentsynctime = 0;
    slave = 1;
    EXPECT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    slave = 0;
    EXPECT_EQ(0, documentsynctime);
    // A text load (the URL path) never sets it.
    EXPECT_EQ(1, config_text_load(slurp(data_path("config.xml")), 1));
    EXPECT_EQ(0, documentsynctime);
}

TEST_F(XmlTest, CursorOperations) {
    ASSERT_EQ(1, config_load(1, data_path("config.xml").c_str()));
    XmlElement section(document, "test");
    EXPECT_TRUE(section.full());
    EXPECT_EQ("", section.element_get());
    EXPECT_EQ("test", section.section_get());
    EXPECT_EQ("-3", section.string_read("count"));
    EXPECT_EQ("", section.string_read("nothing"));
    EXPECT_TRUE(section.check_active("window"));
    EXPECT_TRUE(section.check_active("count"));
    EXPECT_THROW(section.check_active("nothing"), ConfigError);

    XmlElement rule(document, "test", "rule");
    EXPECT_EQ("rule", rule.element_get());
    EXPECT_FALSE(rule.check_active("hours"));
    EXPECT_EQ("first", rule.string_read("comment"));
    EXPECT_TRUE(rule.next());
    EXPECT_EQ("second", rule.string_read("comment"));
    EXPECT_FALSE(rule.next());
    EXPECT_FALSE(rule.full());

    TiXmlDocument odd;
    odd.Parse("<quillvane><test><f active=\"maybe\">1</f><g active=\"FALSE\"/></test></quillvane>");
    XmlElement cursor(odd, "test");
    EXPECT_THROW(cursor.check_active("f"), ConfigError);
    EXPECT_FALSE(cursor.check_active("g"));
    EXPECT_THROW(XmlElement(odd, "absent"), ConfigError);
    EXPECT_THROW(XmlElement(odd, "absent", "rule"), ConfigError);
    EXPECT_FALSE(XmlElement(odd, "test", "rule").full());
}

// During start-up the same faults are reported (to end the start) with what
// and where: the section, the entry, the element, the value and the line.
TEST_F(XmlTest, StartupLoadReportsWhatAndWhere) {
    config_startup = true;
    struct StartupCase {
        const char* from;
        const char* to;
        const char* message;
    };
    const StartupCase cases[] = {
        {"<flag>FALSE</flag>", "<flag>True</flag>",
         "section test (line 16), element flag: must be true or false, but it is given value "
         "True"},
        {"<ports>80,8000-8080</ports>", "<ports>0</ports>",
         "section test, entry rule (line 30), element ports: must be a port range list (see "
         "manual), but it is given value 0"},
        {"<comment>first</comment>", "<comment>first</comment><port>80</port>",
         "section test, entry rule (line 27): unknown element port, given value 80"},
        {"<colour>green</colour>", "<colour>gren</colour>",
         "section test, entry rule (line 34), element colour: must be a string among these "
         "values : red,green,blue, but it is given value gren"},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.to);
        const std::string path = write_file("flawed.xml", fixture_with(c.from, c.to));
        try {
            config_load(3, path.c_str());
            ADD_FAILURE() << "accepted";
        } catch (const ConfigFileError& e) {
            EXPECT_EQ(c.message, std::string(e.what()));
        }
        // Nothing was put in force, and nothing is left locked.
        EXPECT_EQ(0, test_->updates);
        EXPECT_TRUE(documentlock.try_lock());
        documentlock.unlock();
    }
}

TEST_F(XmlTest, StartupLoadOfUnreadableFileIsReported) {
    config_startup = true;
    const std::string absent = dir_ + "/absent.xml";
    EXPECT_THROW(config_load(3, absent.c_str()), ConfigFileError);
    const std::string rootless = write_file("rootless.xml", "<other/>");
    EXPECT_THROW(config_load(3, rootless.c_str()), ConfigFileError);
    const std::string broken = write_file("broken.xml", "<quillvane>\n<test>\n</quillvane>");
    try {
        config_load(3, broken.c_str());
        ADD_FAILURE() << "accepted";
    } catch (const ConfigFileError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("(line 3)")) << e.what();
    }
    EXPECT_THROW(config_load(3, "http://host:8x/"), ConfigFileError);
}

// An expression that does not compile is refused with its element and
// value; once the daemon runs, the whole load is taken back, including the
// sections loaded before it, so no rule is ever in force without it.
TEST_F(XmlTest, ExpressionThatDoesNotCompileIsRefused) {
    test_->expression_field = 3;  // the title
    ASSERT_EQ(1, config_text_load(fixture_with("Fish &amp; chips &lt;here&gt;", "^fish"), 1));
    ASSERT_NE(nullptr, test_->expression);
    const int alpha_updates = alpha_->updates;

    std::string text = fixture_with("Fish &amp; chips &lt;here&gt;", "(unclosed");
    text.replace(text.find("<number>7</number>"), 18, "<number>6</number>");
    EXPECT_EQ(0, config_text_load(text, 1));
    EXPECT_TRUE(
        logged("flawed XML file, section test, element : title must be a regular "
               "expression that compiles, but it is given value (unclosed"));
    EXPECT_EQ("^fish", test_->global[3].text);
    EXPECT_EQ("^fish", test_->expression_text);
    ASSERT_NE(nullptr, test_->expression);
    EXPECT_EQ(7, alpha_->global[0].int_value);
    EXPECT_EQ(1u, alpha_->subsections[0].items.size());
    EXPECT_GT(alpha_->updates, alpha_updates);  // rebuilt from its old values
    EXPECT_EQ(2u, test_->subsections[0].items.size());

    config_startup = true;
    try {
        config_text_load(text, 1);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(
            "section test, element title: must be a regular expression that compiles, but "
            "it is given value (unclosed",
            std::string(e.what()));
    }
}

}  // namespace
