-- A data directory as kzqm wrote it before it kept authority records (schema 2):
-- queue manager QMV2 with its system queues and two queues of its own.
-- Made by that kzqm and dumped with sqlite3 .dump, the version added; loaded by
-- engine_test.cc.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta VALUES('name','QMV2');
INSERT INTO meta VALUES('descr','');
INSERT INTO meta VALUES('created','2027-01-04 04.41.24');
INSERT INTO meta VALUES('version','1.0.0');
CREATE TABLE queues( name TEXT PRIMARY KEY, type INTEGER NOT NULL, descr TEXT NOT NULL, maxdepth INTEGER NOT NULL, maxmsglen INTEGER NOT NULL, put_enabled INTEGER NOT NULL, get_enabled INTEGER NOT NULL, persist INTEGER NOT NULL, permanent_dynamic INTEGER NOT NULL, target TEXT NOT NULL, system INTEGER NOT NULL, created TEXT NOT NULL, altered TEXT NOT NULL);
INSERT INTO queues VALUES('SYSTEM.ADMIN.COMMAND.QUEUE',0,'Administration command queue',100000,4194304,1,1,0,0,'',1,'2027-01-04 04.41.24','2027-01-04 04.41.24');
INSERT INTO queues VALUES('SYSTEM.KZSC.REPLY.QUEUE',1,'Model for command reply queues',1000000,4194304,1,1,0,0,'',1,'2027-01-04 04.41.24','2027-01-04 04.41.24');
INSERT INTO queues VALUES('SYSTEM.DEFAULT.LOCAL.QUEUE',0,'Default local queue',5000,4194304,1,1,0,0,'',1,'2027-01-04 04.41.24','2027-01-04 04.41.24');
INSERT INTO queues VALUES('SYSTEM.DEFAULT.MODEL.QUEUE',1,'Default model queue',5000,4194304,1,1,0,0,'',1,'2027-01-04 04.41.24','2027-01-04 04.41.24');
INSERT INTO queues VALUES('APP.REQ',0,'Requests in',5000,4194304,1,1,1,0,'',0,'2027-01-04 04.41.37','2027-01-04 04.41.37');
INSERT INTO queues VALUES('APP.REPLY',0,'',5000,4194304,1,1,0,0,'',0,'2027-01-04 04.41.37','2027-01-04 04.41.37');
CREATE TABLE messages( seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL, data BLOB NOT NULL, expires INTEGER NOT NULL, checksum INTEGER NOT NULL DEFAULT 0);
CREATE TABLE damaged_messages( seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL, data BLOB NOT NULL, expires INTEGER NOT NULL, checksum INTEGER NOT NULL, found TEXT NOT NULL);
CREATE INDEX messages_queue ON messages(queue);
PRAGMA user_version=2;
COMMIT;
