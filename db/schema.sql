-- modulon's seven tables. Load once into an empty database:
--   mariadb modulon < db/schema.sql
-- DATETIME columns hold UTC: the service sets every connection's time zone to
-- UTC, so CURRENT_TIMESTAMP and NOW() are UTC as well.

CREATE TABLE tokens (
  userid    VARCHAR(64) NOT NULL,
  access    TEXT        NOT NULL,
  refresh   TEXT        NOT NULL,
  tokentype VARCHAR(64) NOT NULL,
  expiry    DATETIME    NOT NULL,
  PRIMARY KEY (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE activity (
  id           BIGINT     NOT NULL AUTO_INCREMENT,
  moduleitemid BIGINT     NOT NULL,
  courseid     BIGINT     NOT NULL,
  startdate    DATETIME   NULL,
  stopdate     DATETIME   NULL,
  estimated    FLOAT      NULL,
  updated      DATETIME   NOT NULL DEFAULT CURRENT_TIMESTAMP,
  visible      TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY activity_moduleitemid (moduleitemid),
  KEY activity_courseid (courseid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One link per category and activity: attaching twice must not list it twice.
CREATE TABLE activity_category (
  activityid BIGINT NOT NULL,
  categoryid BIGINT NOT NULL,
  PRIMARY KEY (activityid, categoryid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE activity_user (
  id           BIGINT   NOT NULL AUTO_INCREMENT,
  moduleitemid BIGINT   NOT NULL,
  userid       BIGINT   NOT NULL,
  estimated    FLOAT    NULL,
  imported     DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY activity_user_item_user (moduleitemid, userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Maintained outside the service; the service only reads it.
CREATE TABLE category (
  id   BIGINT       NOT NULL,
  name VARCHAR(255) NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE instruction (
  id          BIGINT NOT NULL AUTO_INCREMENT,
  moduleid    BIGINT NOT NULL,
  instruction TEXT   NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY instruction_moduleid (moduleid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE planning (
  id        BIGINT   NOT NULL AUTO_INCREMENT,
  courseid  BIGINT   NOT NULL,
  activated DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY planning_courseid (courseid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
