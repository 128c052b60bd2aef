// The database handle and its tools: URLs, table listing, schema text, rendering of run
// results, the read-only guard on every engine, and the query checker over a real chat model
// talking to the scripted chat completions stub.
#include "veltaai/querygraph/custom_sql.h"
#include "stubs/stub_models.h"
#include "tests/sql/server_fixture.h"
#include "veltaai/core/errors.h"
#include "veltaai/sql/postgres.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace veltaai::querygraph {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseUrls, SplitDecodeAndRejectWithoutShowingThePassword) {
    DatabaseUrl url = parse_database_url("postgresql+psycopg2://us%40er:p%3Ass@db.local:5433/sales");
    EXPECT_EQ(url.dialect, sql::Dialect::postgresql);
    EXPECT_EQ(url.driver, "psycopg2");
    EXPECT_EQ(url.user, "us@er");
    EXPECT_EQ(url.password, "p:ss");
    EXPECT_EQ(url.host, "db.local");
    EXPECT_EQ(url.port, 5433);
    EXPECT_EQ(url.database, "sales");
    // A raw '@', ':' or '/' in the password: the userinfo runs to the last '@'.
    url = parse_database_url("mysql+mysqlconnector://root:a@b:c/d@127.0.0.1:3306/shop");
    EXPECT_EQ(url.password, "a@b:c/d");
    EXPECT_EQ(url.host, "127.0.0.1");
    EXPECT_EQ(url.database, "shop");
    url = parse_database_url("postgresql://u@[::1]:5432/x");
    EXPECT_EQ(url.host, "::1");
    EXPECT_EQ(parse_database_url("sqlite:////tmp/a.db").database, "/tmp/a.db");
    EXPECT_EQ(parse_database_url("sqlite:///rel/a.db").database, "rel/a.db");
    EXPECT_EQ(parse_database_url("sqlite://").database, ":memory:");
    EXPECT_THROW(parse_database_url("oracle://u:p@h/x"), ValueError);
    EXPECT_THROW(parse_database_url("no scheme here"), ValueError);
    try {
        parse_database_url("postgresql://u:topsecret@h:port/x");
        FAIL() << "bad port accepted";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()).find("topsecret"), std::string::npos);
    }
}

TEST(DatabaseUrls, SqlServerConnectionStrings) {
    EXPECT_EQ(odbc_connection_string(parse_database_url("mssql+pyodbc://sa:pw@db1:1433/sales")),
              "DRIVER={SQL Server};SERVER=db1,1433;DATABASE=sales;UID=sa;PWD=pw");
    EXPECT_EQ(odbc_connection_string(parse_database_url(
                  "mssql+pyodbc://sa:p;w@db1/sales?driver=ODBC+Driver+18+for+SQL+Server&Encrypt=no")),
              "DRIVER={ODBC Driver 18 for SQL Server};SERVER=db1;DATABASE=sales;UID=sa;PWD={p;w};Encrypt=no");
    EXPECT_EQ(odbc_connection_string(parse_database_url("mssql+pyodbc://sa:pw@mydsn")),
              "DSN=mydsn;UID=sa;PWD=pw");
    EXPECT_EQ(odbc_connection_string(parse_database_url("mssql+pyodbc:///?odbc_connect=DSN%3Dx%3BUID%3Dy")),
              "DSN=x;UID=y");
}

TEST(ExtractQuery, StripsFencesAndTags) {
    EXPECT_EQ(extract_query("```sql\nSELECT 1\n```"), "SELECT 1");
    EXPECT_EQ(extract_query("Here it is:\n```\nSELECT 2;\n```\nDone."), "SELECT 2;");
    EXPECT_EQ(extract_query("<sql_query>\nSELECT 3\n</sql_query>"), "SELECT 3");
    EXPECT_EQ(extract_query("```sql\n<sql_query>SELECT 4</sql_query>\n```"), "SELECT 4");
    EXPECT_EQ(extract_query("  SELECT 5  "), "SELECT 5");
}

// One handle per engine over the fixture tables, plus a way to read write_target behind its back.
struct Engine {
    std::string name;
    std::string uri;
};

class Handles : public testing::ServerFixture {
protected:
    std::string pg_uri(const std::string& db = "veltaai_fixtures") const {
        return "postgresql+psycopg2://" + env.postgres.user + ":" + env.postgres.password + "@" +
               env.postgres.host + ":" + std::to_string(env.postgres.port) + "/" + db;
    }
    std::string mysql_uri(const std::string& db = "veltaai_fixtures") const {
        return "mysql+mysqlconnector://" + env.mysql.user + ":" + env.mysql.password + "@" + env.mysql.host +
               ":" + std::to_string(env.mysql.port) + "/" + db;
    }
    // SQL Server's dialect over a real ODBC driver (psqlODBC), given a full connection string.
    std::string odbc_uri(const std::string& db = "veltaai_fixtures") const {
        std::string connect = "DRIVER={PostgreSQL Unicode};SERVER=" + env.postgres.host +
                              ";PORT=" + std::to_string(env.postgres.port) + ";DATABASE=" + db +
                              ";UID=" + env.postgres.user + ";PWD=" + env.postgres.password;
        std::string encoded;
        for (const char c : connect) encoded += (c == ';' ? "%3B" : c == '=' ? "%3D" : std::string(1, c));
        return "mssql+pyodbc:///?odbc_connect=" + encoded;
    }
    std::shared_ptr<CustomSQLDatabase> open(const std::string& uri, DatabaseOptions options = {}) {
        return CustomSQLDatabase::from_uri(uri, options);
    }
};

TEST_F(Handles, DialectsAndSortedTableListing) {
    EXPECT_EQ(open(pg_uri())->dialect(), "postgresql");
    EXPECT_EQ(open(odbc_uri())->dialect(), "mssql");
    auto my = open(mysql_uri());
    EXPECT_EQ(my->dialect(), "mysql");
    EXPECT_EQ(
        ListSQLDatabaseTool(my)._run(),
        "Odd Name, all_types, back`tick, customer_totals, customers, empty_table, long_text, orders, select, "
        "write_target");
    EXPECT_EQ(ListSQLDatabaseTool(open(pg_uri("veltaai_empty"))).run(), "");
    const std::string pg_tables = ListSQLDatabaseTool(open(pg_uri())).run();
    EXPECT_NE(pg_tables.find("no_columns, orders, select"), std::string::npos) << pg_tables;
    EXPECT_NE(ListSQLDatabaseTool(open(odbc_uri())).run().find("customers, empty_table"), std::string::npos);
    // The URL form hosts write, through the driver registered as "SQL Server".
    auto sqlserver = open("mssql+pyodbc://sa:pw@db1:1433/" + env.odbc_sqlite_db);
    EXPECT_EQ(sqlserver->run("SELECT count(*) FROM Track"), "[(3503,)]");
}

TEST_F(Handles, SchemaTextShowsCreateTableAndThreeRows) {
    auto db = open(pg_uri());
    EXPECT_EQ(InfoSQLDatabaseTool(db)._run("customers"),
              "CREATE TABLE customers (\n"
              "\tid integer NOT NULL,\n"
              "\tname character varying(40) NOT NULL,\n"
              "\tcity text,\n"
              "\tPRIMARY KEY (id)\n"
              ")\n\n"
              "/*\n3 rows from customers table:\n"
              "id\tname\tcity\n1\tAda\tLondon\n2\tGrace\tNew York\n3\tLinus\tNone\n*/");
    const std::string two = InfoSQLDatabaseTool(db).run("customers, orders");
    EXPECT_EQ(two, InfoSQLDatabaseTool(db).run("customers,orders"));
    EXPECT_NE(two.find("*/\n\nCREATE TABLE orders (\n"), std::string::npos);
    EXPECT_NE(two.find("FOREIGN KEY (customer_id) REFERENCES customers(id)"), std::string::npos);
    EXPECT_EQ(InfoSQLDatabaseTool(db).run(""), "");
    const std::string odd = db->get_table_info({"Odd Name", "select", "empty_table"});
    EXPECT_NE(odd.find("CREATE TABLE \"Odd Name\" (\n\t\"first col\" integer,\n\t\"it's\" text\n)"),
              std::string::npos);
    EXPECT_NE(odd.find("CREATE TABLE \"select\" (\n\t\"from\" integer\n)"), std::string::npos);
    EXPECT_NE(odd.find("3 rows from empty_table table:\nid\tlabel\n*/"), std::string::npos);
    try {
        db->get_table_info({"customers", "nope", "gone"});
        FAIL() << "unknown tables accepted";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), "Tables not found in the database: nope, gone");
    }
    const std::string odbc = open(odbc_uri())->get_table_info({"orders"});
    EXPECT_NE(odbc.find("CREATE TABLE orders (\n\torder_id int4 NOT NULL,"), std::string::npos) << odbc;
    EXPECT_NE(
        odbc.find("3 rows from orders "
                  "table:\norder_id\tcustomer_id\tamount\n10\t1\t12.50\n11\t1\t3.99\n12\t2\t100.00\n*/"),
        std::string::npos)
        << odbc;
    const std::string my = open(mysql_uri())->get_table_info({"back`tick", "orders"});
    EXPECT_NE(my.find("CREATE TABLE `back``tick` ("), std::string::npos) << my;
    EXPECT_NE(my.find("FOREIGN KEY (`customer_id`) REFERENCES `customers` (`id`)"), std::string::npos);
}

TEST_F(Handles, ListingAndSchemaAreCachedUntilRefresh) {
    auto db = open(pg_uri("veltaai_scratch"));
    const std::string before = ListSQLDatabaseTool(db).run();
    auto admin = sql::connect_postgres({env.postgres.host,
                                        env.postgres.port,
                                        env.postgres.user,
                                        env.postgres.password,
                                        "veltaai_scratch",
                                        5s,
                                        {}});
    const std::string table = "late_" + std::to_string(::getpid());
    admin->execute("CREATE TABLE " + table + " (a int)");
    EXPECT_EQ(ListSQLDatabaseTool(db).run(), before);
    db->refresh();
    EXPECT_NE(ListSQLDatabaseTool(db).run().find(table), std::string::npos);
    EXPECT_NE(db->get_table_info({table}).find("\ta integer\n"), std::string::npos);
    admin->execute("DROP TABLE " + table);
}

TEST_F(Handles, RunRendersRowsAsPythonLiterals) {
    auto db = open(pg_uri());
    EXPECT_EQ(
        db->run(
            "SELECT id, flag, price, label, raw, day, moment, clock FROM all_types WHERE id < 3 ORDER BY id"),
        "[(1, True, Decimal('0.99'), 'Rock', b'\\x00\\xffA', datetime.date(2024, 1, 5), "
        "datetime.datetime(2024, 1, 5, 10, 30), datetime.time(10, 30)), "
        "(2, False, Decimal('-1234.50'), \"it's\", b'', datetime.date(1999, 12, 31), "
        "datetime.datetime(1999, 12, 31, 23, 59, 59, 123456), datetime.time(0, 0))]");
    EXPECT_EQ(db->run("SELECT id FROM customers ORDER BY id LIMIT 2"), "[(1,), (2,)]");
    EXPECT_EQ(db->run("SELECT id, city FROM customers ORDER BY id", "one"), "[(1, 'London')]");
    EXPECT_EQ(db->run("SELECT id, city FROM customers WHERE id = 3", "all", true),
              "[{'id': 3, 'city': None}]");
    EXPECT_EQ(db->run("SELECT * FROM customers WHERE id > 100"), "");
    EXPECT_EQ(db->run("SELECT body FROM long_text"),
              "[('" + std::string(300, 'x') + std::string(sql::kTruncationMarker) + "',)]");
    EXPECT_THROW(db->run("SELECT 1", "many"), ValueError);
    try {
        db->run("SELECT FROM WHERE");
        FAIL() << "syntax error accepted";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("syntax error at or near \"WHERE\""), std::string::npos);
    }
    auto chinook = open(mysql_uri("Chinook"));
    EXPECT_EQ(
        chinook->run("SELECT TrackId, UnitPrice, InvoiceDate FROM InvoiceLine JOIN Invoice USING (InvoiceId) "
                     "ORDER BY InvoiceLineId LIMIT 1"),
        "[(2, Decimal('0.99'), datetime.datetime(2021, 1, 1, 0, 0))]");
}

// Every way of changing data is refused and write_target keeps its three rows; over ODBC the
// guard follows the engine behind the driver (PostgreSQL here) and refuses the CTE too.
TEST_F(Handles, NoStatementChangesDataOnAnyEngine) {
    const std::string copy =
        (std::filesystem::temp_directory_path() / ("veltaai-ro-" + std::to_string(::getpid()) + ".db"))
            .string();
    std::filesystem::copy_file(testing::chinook_sqlite(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    struct Case {
        std::string uri;
        std::string table;
        std::string cte;  // a data-changing CTE in the engine's syntax
        bool engine_refuses_cte;
    };
    const std::vector<Case> cases = {
        {pg_uri(), "write_target", "WITH d AS (DELETE FROM write_target RETURNING *) SELECT count(*) FROM d",
         true},
        {mysql_uri(), "write_target", "WITH d AS (SELECT 1) DELETE FROM write_target", true},
        {"sqlite:///" + copy, "Genre", "WITH d AS (SELECT 1) DELETE FROM Genre", true},
        {odbc_uri(), "write_target",
         "WITH d AS (DELETE FROM write_target RETURNING *) SELECT count(*) FROM d", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri.substr(0, c.uri.find(':')));
        auto db = open(c.uri);
        const std::string before = db->run("SELECT * FROM " + c.table + " ORDER BY 1");
        ASSERT_FALSE(before.empty());
        for (const std::string& statement : std::vector<std::string>{
                 "INSERT INTO " + c.table + " VALUES (99, 'x')",
                 "UPDATE " + c.table + " SET " + (c.table == "Genre" ? "Name" : "label") + " = 'y'",
                 "DELETE FROM " + c.table, "DROP TABLE " + c.table,
                 std::string("CREATE TABLE intruder (a int)"), "TRUNCATE TABLE " + c.table,
                 "SELECT 1; DELETE FROM " + c.table}) {
            EXPECT_THROW(db->run(statement), DatabaseError) << statement;
        }
        if (c.engine_refuses_cte) {
            EXPECT_THROW(db->run(c.cte), DatabaseError);
        } else {
            db->run(c.cte);
        }
        EXPECT_EQ(db->run("SELECT * FROM " + c.table + " ORDER BY 1"), before);
        db->refresh();
        const auto names = db->get_usable_table_names();
        EXPECT_EQ(std::find(names.begin(), names.end(), "intruder"), names.end());
    }
    std::filesystem::remove(copy);
}

TEST_F(Handles, StatementTimeLimitCancelsSlowQueries) {
    DatabaseOptions quick;
    quick.statement_timeout = 300ms;
    for (const auto& [uri, sleep] :
         {std::pair{pg_uri(), "SELECT pg_sleep(5)"}, std::pair{mysql_uri(), "SELECT SLEEP(5)"}}) {
        auto db = open(uri, quick);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(db->run(sleep), DatabaseError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(db->run("SELECT 1"), "[(1,)]");  // the handle keeps working
    }
}

TEST_F(Handles, ConnectionFailuresNameTheCause) {
    auto expect_failure = [](const std::string& uri, const std::string& expected) {
        try {
            CustomSQLDatabase::from_uri(uri);
            ADD_FAILURE() << "connected";
        } catch (const OperationalError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    };
    expect_failure("postgresql+psycopg2://" + env.postgres.user + ":wrong@" + env.postgres.host + ":" +
                       std::to_string(env.postgres.port) + "/veltaai_fixtures",
                   "password authentication failed");
    expect_failure("mysql+mysqlconnector://" + env.mysql.user + ":wrong@" + env.mysql.host + ":" +
                       std::to_string(env.mysql.port) + "/veltaai_fixtures",
                   "Access denied");
    expect_failure("sqlite:////nonexistent/chinook.db", "unable to open database file");
    expect_failure("mssql+pyodbc://sa:pw@db1:1433/sales?driver=No+Such+Driver", "No Such Driver");
}

TEST(SqliteHandle, ChinookFileListsAndRunsWithoutBeingModified) {
    const std::string path = testing::chinook_sqlite();
    const auto written = std::filesystem::last_write_time(path);
    auto db = CustomSQLDatabase::from_uri("sqlite:///" + path);
    EXPECT_EQ(db->dialect(), "sqlite");
    EXPECT_EQ(ListSQLDatabaseTool(db).run(),
              "Album, Artist, Customer, Employee, Genre, Invoice, InvoiceLine, MediaType, Playlist, "
              "PlaylistTrack, Track");
    EXPECT_EQ(db->run("SELECT GenreId, Name FROM Genre ORDER BY GenreId LIMIT 2"),
              "[(1, 'Rock'), (2, 'Jazz')]");
    const std::string info = InfoSQLDatabaseTool(db).run("Album");
    EXPECT_NE(info.find("FOREIGN KEY (\"ArtistId\") REFERENCES \"Artist\" (\"ArtistId\")"), std::string::npos)
        << info;
    EXPECT_THROW(db->run("DELETE FROM Genre"), DatabaseError);
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
}

TEST(QueryChecker, AsksTheModelWithDialectAndQueryAndReturnsTheBareQuery) {
    stubs::ChatStub stub(Value::array({{{"content", "```sql\nSELECT name FROM genre LIMIT 5;\n```"}},
                                       {{"content", "<sql_query>SELECT 2</sql_query>"}}}));
    auto model = stubs::openai_model(stub);
    auto db = CustomSQLDatabase::from_uri("sqlite:///" + testing::chinook_sqlite());
    QuerySQLCheckerTool checker(db, model);
    EXPECT_EQ(checker._run("SELECT name FROM genre LIMIT 5"), "SELECT name FROM genre LIMIT 5;");
    EXPECT_EQ(checker.run("SELECT 1"), "SELECT 2");
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string sent = requests[0].body["messages"][0]["content"].get<std::string>();
    EXPECT_NE(sent.find("sqlite query"), std::string::npos);
    EXPECT_NE(sent.find("\nSELECT name FROM genre LIMIT 5\n"), std::string::npos);
    EXPECT_THROW(QuerySQLCheckerTool(db, nullptr), ValueError);
}

}  // namespace
}  // namespace veltaai::querygraph
