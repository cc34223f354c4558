-- Notifications: the two channel configurations, one switch set per notification type
-- for the whole installation, and the record of every delivery attempt.
ALTER TABLE users ADD COLUMN mobile_number VARCHAR(32);

COMMENT ON COLUMN users.mobile_number IS 'recipient number of SMS notifications';

CREATE TABLE notification_channel_configs (
    channel    VARCHAR(16) PRIMARY KEY,
    enabled    BOOLEAN NOT NULL DEFAULT FALSE,
    provider   VARCHAR(64) NOT NULL,
    settings   JSONB NOT NULL DEFAULT '{}',
    updated_by UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT notification_channel_configs_channel_check CHECK (channel IN ('email', 'sms')),
    CONSTRAINT notification_channel_configs_updated_by_fkey
        FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
);

COMMENT ON COLUMN notification_channel_configs.settings IS 'non-secret channel settings, keys in camelCase';

CREATE TABLE notification_preferences (
    notification_type VARCHAR(64) PRIMARY KEY,
    enabled           BOOLEAN NOT NULL DEFAULT TRUE,
    email_enabled     BOOLEAN NOT NULL DEFAULT TRUE,
    sms_enabled       BOOLEAN NOT NULL DEFAULT FALSE,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- Deliveries are a record: they outlive the team and the user they were sent for.
CREATE TABLE notification_deliveries (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    notification_type VARCHAR(64) NOT NULL,
    channel           VARCHAR(16) NOT NULL,
    team_id           UUID,
    recipient_user_id UUID,
    recipient_email   VARCHAR(255),
    recipient_mobile  VARCHAR(32),
    subject           TEXT NOT NULL,
    message           TEXT NOT NULL,
    status            VARCHAR(32) NOT NULL,
    failure_reason    TEXT,
    metadata          JSONB,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    sent_at           TIMESTAMPTZ,
    CONSTRAINT notification_deliveries_channel_check CHECK (channel IN ('email', 'sms')),
    CONSTRAINT notification_deliveries_team_id_fkey
        FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE SET NULL,
    CONSTRAINT notification_deliveries_recipient_user_id_fkey
        FOREIGN KEY (recipient_user_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX idx_notification_deliveries_type ON notification_deliveries (notification_type, created_at DESC);
CREATE INDEX idx_notification_deliveries_team ON notification_deliveries (team_id, created_at DESC);
CREATE INDEX idx_notification_deliveries_recipient ON notification_deliveries (recipient_user_id, created_at DESC);

-- Both channels start disabled with placeholder settings for the administrator to fill in.
INSERT INTO notification_channel_configs (channel, enabled, provider, settings)
VALUES
    ('email', FALSE, 'smtp', jsonb_build_object(
        'host', 'smtp.example.com',
        'port', 587,
        'secure', false,
        'startTls', true,
        'username', 'notifications@example.com',
        'password', 'fill-in-mailbox-logincode',
        'fromEmail', 'notifications@example.com',
        'fromName', 'Quorvel Notifications')),
    ('sms', FALSE, 'twilio', jsonb_build_object(
        'providerAccountSid', 'ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx',
        'providerAuthToken', 'fill-in-sms-providerkey',
        'fromNumber', '+15551234567'))
ON CONFLICT (channel) DO NOTHING;

INSERT INTO notification_preferences (notification_type, enabled, email_enabled, sms_enabled)
VALUES
    ('feature_created', TRUE, TRUE, FALSE),
    ('stage_change_requested', TRUE, TRUE, FALSE),
    ('stage_change_approved', TRUE, TRUE, FALSE),
    ('feature_deployed', TRUE, TRUE, FALSE),
    ('team_created', TRUE, TRUE, FALSE),
    ('user_added_to_team', TRUE, TRUE, FALSE),
    ('kill_switch_activated', TRUE, TRUE, FALSE)
ON CONFLICT (notification_type) DO NOTHING;
