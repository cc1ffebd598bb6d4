// pg_test_cluster start|stop FILE: the setup and cleanup of the PostgreSQL cluster that one
// test program's tests share under ctest (tests/support/PgCluster.h). Where PostgreSQL is
// not installed it says so and succeeds: the tests then skip with the same words.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/PgCluster.h"

int main(int argc, char** argv) {
    using ns::test::TPgCluster;
    if (argc != 3) {
        std::cerr << "usage: pg_test_cluster start|stop FILE\n";
        return 2;
    }
    const std::string command = argv[1];
    const std::string file = argv[2];
    if (TPgCluster::BinFolder().empty()) {
        std::cout << TPgCluster::SkipReason() << "\n";
        return 0;
    }
    if (command == "start") {
        try {
            auto cluster = TPgCluster::Start();
            std::ofstream(file) << cluster->Folder() << "\n";
            std::cout << "PostgreSQL listens in " << cluster->Folder() << "\n";
            cluster->Release();
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    if (command == "stop") {
        std::string folder;
        std::ifstream(file) >> folder;
        if (auto cluster = TPgCluster::Attach(folder)) cluster->Destroy();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return 0;
    }
    std::cerr << "usage: pg_test_cluster start|stop FILE\n";
    return 2;
}
