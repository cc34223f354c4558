-- On/off state of a flag.

ALTER TABLE features ADD COLUMN active BOOLEAN NOT NULL DEFAULT TRUE;
