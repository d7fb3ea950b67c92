#include "DatabaseManager.h"

DatabaseMigrator DatabaseManager::migrator()
{
    DatabaseMigrator migrator;
    return migrator;
}
