#pragma once
// CustomSQLDatabase: the query graph's handle on the user's database, opened from a database
// URL, and the three tools the nodes use over it: the usable table names, the schema text of
// named tables, and a chat model's review of a query.
//
// Untrusted SQL (run) executes as one statement in a read-only transaction under a time limit
// and is rolled back, so it can never change the user's data. Table listings and schema texts
// are cached per handle until refresh(), and so is the index that ranks tables for a question
// (see table_ranking.h), built with the first reflection of the catalogue.

#include "veltaai/querygraph/schema_budget.h"
#include "veltaai/sql/connection.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltaai::llm {
class ChatModel;
}  // namespace veltaai::llm

namespace veltaai::querygraph {

class TableRanking;

struct DatabaseOptions {
    // Longest a statement given to run may take before the server cancels it.
    std::chrono::milliseconds statement_timeout{30000};
    // Texts and bytes longer than this many characters are cut in run's output, ending with
    // sql::kTruncationMarker inside the quotes; 0 keeps everything.
    std::size_t max_value_length = 300;
    // Rows shown under each table of the schema text.
    int sample_rows = 3;
    std::chrono::seconds connect_timeout{10};
    // run reads at most this many rows, and at most this many characters of result text; a
    // longer result is cut at a row and ends with the cut marker (result_cut_marker).
    std::size_t max_rows = 10000;
    std::size_t max_result_chars = 100000;
    // The role model SQL runs under instead of the connecting one (PostgreSQL); empty keeps
    // the connecting role. Engines without such a switch refuse a non-empty role.
    std::string untrusted_role;
    // Token budgets of the prompts that show schemas (the picker's, the rewrite's, the SQL
    // generation's). A database whose tables all fit in full is shown whole; a larger one is
    // shown as the tables most related to the question, in ever shorter forms.
    PromptBudgets budgets;
};

// The text that ends a result run cut, saying how many rows it shows.
std::string result_cut_marker(std::size_t rows_shown);

// The parts of a database URL: scheme://user:password@host:port/database?key=value&...
struct DatabaseUrl {
    sql::Dialect dialect = sql::Dialect::sqlite;
    std::string driver;  // what follows '+' in the scheme ("psycopg2"), may be empty
    std::string user;
    std::string password;
    std::string host;
    int port = 0;
    std::string database;  // for SQLite: the file path (":memory:" when none)
    std::vector<std::pair<std::string, std::string>> query;
};

// Splits a URL. User, password and database are percent-decoded; query values also turn '+'
// into a blank. The userinfo ends at the last '@', so a password may hold '@', ':' or '/'.
// Unknown schemes and malformed URLs are a ValueError.
DatabaseUrl parse_database_url(const std::string& url);

// The ODBC connection string for an "mssql" URL: odbc_connect= verbatim when given, else
// DRIVER={<driver>};SERVER=host[,port];DATABASE=..;UID=..;PWD=.. plus further query keys, with
// driver= overriding "SQL Server"; a URL with only a host names a DSN.
std::string odbc_connection_string(const DatabaseUrl& url);

class CustomSQLDatabase {
public:
    // Opens "postgresql+psycopg2://", "mysql+mysqlconnector://", "mssql+pyodbc://" or
    // "sqlite:///path" URLs (any "+driver" suffix, or none). SQLite files open read-only.
    static std::shared_ptr<CustomSQLDatabase> from_uri(const std::string& uri, DatabaseOptions options = {});

    // Logs one warning when the connection's role holds privileges that reach beyond the
    // database's data (sql::Connection::elevated_privileges).
    explicit CustomSQLDatabase(std::unique_ptr<sql::Connection> connection, DatabaseOptions options = {});
    ~CustomSQLDatabase();

    // "postgresql", "mysql", "mssql" or "sqlite".
    const std::string& dialect() const { return dialect_; }
    const DatabaseOptions& options() const { return options_; }

    // Tables and views of the default schema, sorted.
    std::vector<std::string> get_usable_table_names();

    // For each named table, its CREATE TABLE text followed by a comment holding up to
    // sample_rows rows; tables separated by a blank line. Names the database lacks are a
    // ValueError listing them. No names: the empty text.
    std::string get_table_info(const std::vector<std::string>& table_names);

    // One table's schema in a form: full is its get_table_info block, without_rows the CREATE
    // TABLE alone, columns "name(column, column, ...)" and name its name as the schema text
    // writes it. Only the full form reads rows.
    std::string table_form(const std::string& name, TableForm form);

    // Every usable table, those most useful for question first: the tables the ranking index
    // finds for its words, best first, each followed by the tables its foreign keys join (either
    // way), then every other table in the database's order.
    std::vector<std::string> ranked_table_names(const std::string& question);

    // The bytes a shown form of the table at an index takes in a prompt (see LazyTables); empty:
    // the form's own size.
    using FormCost = std::function<std::size_t(std::size_t index, const std::string& form)>;

    // The named tables in their order, fitted into budget_bytes by fit_schemas. Sample rows are
    // read only for tables shown in full; shares as in LazyTables. Names the database lacks are a
    // ValueError.
    FittedSchemas fit_table_info(const std::vector<std::string>& table_names, std::size_t budget_bytes,
                                 const FormCost& cost = {}, std::array<double, 4> shares = {1, 1, 1, 1});

    // get_table_info(table_names) when every one of those tables fits budget_bytes in full, else
    // nothing. Tables too many to fit even without rows are told apart without reading any row.
    std::optional<std::string> whole_table_info(const std::vector<std::string>& table_names,
                                                std::size_t budget_bytes, const FormCost& cost = {});

    // Runs one statement (see the class comment) and renders its rows as a Python literal:
    // "[(1, 'Rock', Decimal('0.99'))]", or with include_columns "[{'id': 1, ...}]"; fetch "one"
    // keeps the first row only. No rows: the empty text. Rows are read as a stream and at most
    // max_rows rows or max_result_chars characters are shown; the rest is cancelled on the
    // server and the text ends with result_cut_marker. A statement the database (or the
    // read-only guard) rejects is a DatabaseError with its message; fetch other than "all" or
    // "one" is a ValueError.
    std::string run(const std::string& command, const std::string& fetch = "all",
                    bool include_columns = false);

    // Forgets cached table names, schema texts and the ranking index, for a database whose
    // tables changed.
    void refresh();

private:
    // With mutex_ held:
    void ensure_described();
    void ensure_ranked();
    std::string create_table_text(const sql::TableInfo& info) const;
    std::string table_block(const std::string& name);
    std::string form_of(const std::string& name, TableForm form);
    // The named tables once each, in their order; names the database lacks are a ValueError.
    std::vector<std::string> known_tables(const std::vector<std::string>& table_names);

    std::unique_ptr<sql::Connection> connection_;
    DatabaseOptions options_;
    std::string dialect_;
    std::mutex mutex_;
    std::optional<std::vector<std::string>> table_names_;
    std::optional<std::map<std::string, sql::TableInfo>> described_;
    std::map<std::string, std::string> blocks_;
    std::unique_ptr<TableRanking> ranking_;
    std::map<std::string, std::vector<std::string>> neighbours_;
};

// The table names of one comma-separated text ("a, b" or "a,b"), blanks around each removed.
std::vector<std::string> table_name_list(const std::string& text);

// Lists the usable table names joined by ", ".
class ListSQLDatabaseTool {
public:
    explicit ListSQLDatabaseTool(std::shared_ptr<CustomSQLDatabase> db) : db_(std::move(db)) {}
    std::string run() { return _run(); }
    std::string _run();
    const std::shared_ptr<CustomSQLDatabase>& db() const { return db_; }

private:
    std::shared_ptr<CustomSQLDatabase> db_;
};

// The schema text of tables named in one comma-separated text ("a, b" or "a,b").
class InfoSQLDatabaseTool {
public:
    explicit InfoSQLDatabaseTool(std::shared_ptr<CustomSQLDatabase> db) : db_(std::move(db)) {}
    std::string run(const std::string& table_names) { return _run(table_names); }
    std::string _run(const std::string& table_names);
    const std::shared_ptr<CustomSQLDatabase>& db() const { return db_; }

private:
    std::shared_ptr<CustomSQLDatabase> db_;
};

// Has a chat model review a query for the database's dialect and returns the query it gives
// back, without code fences or <sql_query> tags.
class QuerySQLCheckerTool {
public:
    QuerySQLCheckerTool(std::shared_ptr<CustomSQLDatabase> db, std::shared_ptr<llm::ChatModel> llm);
    std::string run(const std::string& query) { return _run(query); }
    std::string _run(const std::string& query);

    // The prompt the model sees for query.
    std::string prompt(const std::string& query) const;

    const std::shared_ptr<CustomSQLDatabase>& db() const { return db_; }
    const std::shared_ptr<llm::ChatModel>& llm() const { return llm_; }

private:
    std::shared_ptr<CustomSQLDatabase> db_;
    std::shared_ptr<llm::ChatModel> llm_;
};

// The query inside a model's reply: the body of its first code fence if any, the text inside
// <sql_query> tags if any, blanks around it removed.
std::string extract_query(const std::string& reply);

}  // namespace veltaai::querygraph
